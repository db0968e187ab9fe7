"""emulator --play FILE.yaml on a bare X server, with the real library: the window plays the
scenario in real time as emulator-run does; a passing one prints its PASS line, a failing one
stops at its first failing expectation with the report on stderr and leaves the terminal
running in that state; an attached debugger that asks for failed expectations stops at the
step first.

    xvfb-run.sh python3 -m pytest tests/x11/test_play_x11.py   (EMULATOR names the program)
"""
import os
import pathlib
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "control"))
sys.path.insert(0, str(HERE.parent / "debugger"))
import dapclient  # noqa: E402
from controlclient import WINDOW, Served  # noqa: E402

APP = """local presses = 0
function on_start()
  terminal.display.write(0, 0, "READY")
end
function on_key(code)
  presses = presses + 1
  terminal.display.write(1, 0, "presses " .. presses)
end
"""


@pytest.fixture
def folder():
    # A short folder: a socket's path has at most 107 bytes.
    path = pathlib.Path(tempfile.mkdtemp(prefix="play", dir="/tmp"))
    (path / "app.lua").write_text(APP)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def scenario(folder, steps):
    path = folder / "scenario.yaml"
    path.write_text("name: played\napp: app.lua\nsteps:\n" + steps)
    return path


def window(folder, *args):
    return Served(folder, "--com1", "none", "--com2", "none", "--int", "none",
                  "--control", f"unix:{folder}/control", *args, kind="panel")


READERS = {}


def read_until(stream, text, timeout=20):
    """The lines of a text stream up to one that holds text (read on a thread of its own, so
    that the wait is bounded whatever the stream has buffered)."""
    if stream not in READERS:
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in iter(stream.readline, "")],
                         daemon=True).start()
        READERS[stream] = lines
    got = []
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = READERS[stream].get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            raise AssertionError(f"no {text!r} in time: {got}") from None
        got.append(line)
        if text in line:
            return got


def nothing_more(stream, seconds):
    """Whether the stream gives no line for that long."""
    try:
        read_until(stream, "", timeout=seconds)
    except AssertionError:
        return True
    return False


TWO_KEYS = """- expect: {display: {line: 0, equals: READY}, within: 5s}
- type: ab
- expect: {display: {line: 1, equals: presses 2}}
"""


def test_a_passing_scenario_prints_its_pass_line_and_the_window_goes_on(folder):
    played = window(folder, "--play", str(scenario(folder, TWO_KEYS)))
    try:
        read_until(played.proc.stdout, "PASS ")
        client = played.client()
        # Still running: the operator's terminal as the scenario left it, and it answers.
        client.ok("type", text="c")
        client.ok("expect", display={"line": 1, "equals": "presses 3"}, within="5s")
        client.call("quit")
        assert played.proc.wait(timeout=10) == 0
    finally:
        played.stop()


def test_a_failing_expectation_stops_the_play_and_leaves_the_terminal_in_that_state(folder):
    steps = TWO_KEYS + ("- expect: {display: {line: 1, equals: presses 9}, within: 300ms}\n"
                        "- type: zzz\n")
    played = window(folder, "--play", str(scenario(folder, steps)))
    try:
        report = "".join(read_until(played.proc.stderr, "presses 2"))
        assert "FAIL" in report and "scenario.yaml:7" in report, report
        client = played.client()
        # The steps after the failure never ran: the display is the failing one's.
        time.sleep(0.3)
        assert client.ok("state")["display"][1].startswith("presses 2")
        client.call("quit")
        assert played.proc.wait(timeout=10) == 1
    finally:
        played.stop()


def test_an_attached_debugger_stops_at_the_failing_step_first(folder):
    steps = TWO_KEYS + "- expect: {display: {line: 1, equals: presses 9}, within: 300ms}\n"
    path = scenario(folder, steps)
    played = window(folder, "--play", str(path), "--dap", f"unix:{folder}/dap")
    try:
        sock = socket.socket(socket.AF_UNIX)
        sock.settimeout(dapclient.TIMEOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                sock.connect(str(folder / "dap"))
                break
            except OSError:
                assert time.monotonic() < deadline
                time.sleep(0.05)
        debugger = dapclient.Client(sock=sock)
        debugger.ok("initialize", adapterID="tavrik")
        debugger.ok("attach")
        debugger.ok("setExceptionBreakpoints", filters=["expectations"])
        debugger.ok("configurationDone")
        stop = debugger.stopped()
        assert stop["reason"] == "exception"
        frame = debugger.frames()[0]
        assert (frame["source"]["path"], frame["line"]) == (str(path), 7)
        assert debugger.scope("Terminal", frame["id"])["line 1"]["value"] == '"presses 2"'
        # The report comes once the debugger lets it go on.
        assert nothing_more(played.proc.stderr, 0.3)
        debugger.ok("continue", threadId=1)
        assert "FAIL" in "".join(read_until(played.proc.stderr, "presses 2"))
        debugger.kill()
    finally:
        played.stop()


def test_a_scenario_that_is_not_valid_is_refused_before_the_window_opens(folder):
    bad = folder / "bad.yaml"
    bad.write_text("steps:\n- tipe: a\n")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    result = subprocess.run([WINDOW, "--play", str(bad)], capture_output=True, text=True,
                            env=env, timeout=20)
    assert result.returncode == 2
    assert "bad.yaml:2" in result.stderr
