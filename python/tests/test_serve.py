"""serve() and the client when things go wrong: a wrong program, a server that dies, a
reply that does not come, Ctrl+C while waiting. Each ends in a defined exception and
leaves no server and no temporary folder behind."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import tavrik

NEVER = {"line": 0, "equals": "nothing like it"}


@pytest.fixture
def private_tmp(monkeypatch):
    """A temporary folder of this test's own, for serve()'s XDG_RUNTIME_DIR (short: the
    control socket's path must fit in a socket address)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tt-", dir="/tmp"))
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    yield folder
    shutil.rmtree(folder)


def script(tmp_path, name, body):
    path = tmp_path / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return str(path)


def control_path(term):
    # The control socket lies in the instance folder, beside the port links.
    return str(pathlib.Path(term.port_path("com1")).parent / "control")


@pytest.mark.parametrize("how", ["program", "TAVRIK_RUN"])
@pytest.mark.parametrize("make,status,says", [
    (lambda tmp: str(tmp / "no-such-emulator-run"), None, "No such file or directory"),
    (lambda tmp: str(tmp), None, "Permission denied"),
    (lambda tmp: script(tmp, "not-it", "echo 'not-it: no such option' >&2; exit 3\n"),
     3, "not-it: no such option"),
    # Answers --help, then refuses --serve.
    (lambda tmp: script(tmp, "old-run", '[ "$1" = --help ] && exit 0\n'
                        "echo 'old-run: unknown option --serve' >&2; exit 2\n"),
     2, "old-run: unknown option --serve"),
])
def test_a_wrong_program_is_a_serve_error(tmp_path, private_tmp, monkeypatch, how, make,
                                          status, says):
    program = make(tmp_path)
    if how == "TAVRIK_RUN":
        monkeypatch.setenv("TAVRIK_RUN", program)
        program = None
    with pytest.raises(tavrik.ServeError) as error:
        with tavrik.serve(program=program, start_timeout=10):
            pytest.fail("served by a wrong program")
    assert error.value.status == status
    assert says in str(error.value)
    if status is not None:
        assert says in error.value.stderr
    assert list(private_tmp.iterdir()) == []


def test_a_server_that_dies_is_a_serve_error_with_its_status(private_tmp):
    with pytest.raises(tavrik.ServeError) as error:
        with tavrik.serve() as term:
            [server] = [pid for pid in children(os.getpid())
                        if pathlib.Path(f"/proc/{pid}/comm").read_text() == "emulator-run\n"]
            os.kill(server, signal.SIGKILL)
            while pathlib.Path(f"/proc/{server}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z":
                time.sleep(0.01)
            term.state()
    assert error.value.status == -signal.SIGKILL
    assert "ended during the test: ended by SIGKILL" in str(error.value)
    assert list(private_tmp.iterdir()) == []


def test_the_blocks_own_failure_notes_how_the_server_ended(private_tmp):
    with pytest.raises(RuntimeError) as error:
        with tavrik.serve():
            [server] = [pid for pid in children(os.getpid())
                        if pathlib.Path(f"/proc/{pid}/comm").read_text() == "emulator-run\n"]
            os.kill(server, signal.SIGKILL)
            raise RuntimeError("the host saw nothing")
    assert str(error.value) == "the host saw nothing"
    assert any("did not end cleanly: ended by SIGKILL" in note for note in error.value.__notes__)
    assert list(private_tmp.iterdir()) == []


def test_expect_waits_as_long_as_its_time(terminal):
    with tavrik.Terminal(control_path(terminal), timeout=0.5) as term:
        started = time.monotonic()
        with pytest.raises(tavrik.ExpectationFailed):
            term.expect(display=NEVER, within=1.5)
        assert time.monotonic() - started >= 1.4  # past the timeout: the expect's own time
        assert term.state()["online"]


def test_after_no_reply_the_connection_is_dropped(terminal):
    with tavrik.Terminal(control_path(terminal), timeout=0.5) as term:
        # The raw call waits only the connection's timeout; the reply comes 2 s later.
        with pytest.raises(TimeoutError) as timeout:
            term.call("expect", display=NEVER, within="2500ms")
        with pytest.raises(tavrik.ProtocolError) as error:
            term.state()
        assert error.value.code == "closed"
        assert isinstance(timeout.value, tavrik.NoReply) and term.closed
        term.timeout = 30
        term.reconnect()
        assert term.state()["online"]
    # The served connection never saw any of it.
    assert terminal.state()["online"]


def children(parent):
    """The processes whose parent is parent."""
    found = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            found.append(int(stat.parent.name))
    return found


INTERRUPTED = """\
import sys, tavrik
with tavrik.serve() as term:
    print("serving", flush=True)
    term.expect(display={"line": 0, "equals": "nothing like it"}, within=600)
"""


def test_ctrl_c_in_a_long_expect_ends_the_terminal_at_once(private_tmp):
    folder = private_tmp
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, TMPDIR=str(folder)))
    try:
        assert child.stdout.readline() == "serving\n"
        server = children(child.pid)
        time.sleep(0.5)  # into the expect
        child.send_signal(signal.SIGINT)
        started = time.monotonic()
        _, stderr = child.communicate(timeout=60)
        ended = time.monotonic() - started
    finally:
        child.kill()
        child.wait()
    assert "KeyboardInterrupt" in stderr
    assert ended < 10, f"{ended:.1f} s"  # today's goal is a second or two
    assert server and not any(pathlib.Path(f"/proc/{pid}").exists() for pid in server)
    assert list(folder.iterdir()) == []
