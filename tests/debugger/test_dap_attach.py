"""A debugger attached to emulator-run --serve --dap LINK (dapclient.Client on the socket):
breakpoints in a served terminal's application, and the terminal while it is stopped: the
control link answers state from the last snapshot and keeps a client's key for after
continue, host lines wait in their link's queue and all arrive, in order.

    EMULATOR_RUN=path/to/emulator-run
"""
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

import dapclient

RUNNER = dapclient.RUNNER
TIMEOUT = dapclient.TIMEOUT

APP = """function on_receive(port, text)
  terminal.send("com1", "got " .. text)
end
function on_key(code)
  terminal.display.write(0, 0, "key " .. code)
end
"""


class LineClient:
    """A client of a line-based socket: the control link (JSON Lines) or a TCP port link."""

    def __init__(self, address):
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        self.sock = socket.socket(family)
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(address)
        self.buffer = b""

    def line(self, timeout=TIMEOUT):
        self.sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode()

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def reply(self, timeout=TIMEOUT):
        while True:
            message = json.loads(self.line(timeout))
            if "event" not in message:
                return message

    def close(self):
        self.sock.close()


@pytest.fixture
def short_tmp():
    """A folder with a short path, for sockets (a socket's path has at most 107 bytes)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="dap", dir="/tmp"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def served(short_tmp):
    """emulator-run --serve with a debug adapter, a control link and Com1 on TCP."""
    tmp_path = short_tmp
    (tmp_path / "xdg").mkdir(mode=0o700)
    app = tmp_path / "app.lua"
    app.write_text(APP)
    proc = subprocess.Popen(
        [RUNNER, "--serve", "--dap", f"unix:{tmp_path / 'dap'}", "--control",
         f"unix:{tmp_path / 'control'}", "--com1", "tcp:0", "--app", str(app)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path / "xdg")))
    lines = []
    while not lines or lines[-1] != "Ready":
        line = proc.stdout.readline()
        assert line, proc.stderr.read()
        lines.append(line.rstrip("\n"))
    com1 = int(re.search(r"Com1: TCP 127\.0\.0\.1:(\d+)", "\n".join(lines)).group(1))
    yield {"proc": proc, "lines": lines, "app": app, "com1": com1, "tmp": tmp_path}
    if proc.poll() is None:
        proc.terminate()
    proc.wait(10)


def attach(served):
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(TIMEOUT)
    sock.connect(str(served["tmp"] / "dap"))
    c = dapclient.Client(sock=sock)
    caps = c.ok("initialize", adapterID="tavrik")
    assert caps["supportsStepBack"] is False
    c.event("initialized")
    return c


def test_the_start_line_names_the_socket_and_only_its_owner_may_use_it(served):
    assert f"Debug adapter: unix:{served['tmp'] / 'dap'}" in served["lines"]
    assert (served["tmp"] / "dap").stat().st_mode & 0o777 == 0o600


def test_a_stopped_terminal_answers_state_keeps_actions_and_loses_no_host_line(served):
    c = attach(served)
    c.ok("attach")
    c.set_breakpoints(served["app"], [{"line": 5, "hitCondition": "1"}])
    c.ok("configurationDone")
    host = LineClient(("127.0.0.1", served["com1"]))
    typist = LineClient(str(served["tmp"] / "control"))
    watcher = LineClient(str(served["tmp"] / "control"))
    typist.line()  # the greetings
    watcher.line()
    # A control client's key stops the application inside its own request.
    typist.send(json.dumps({"id": 1, "do": "type", "text": "A"}))
    stop = c.stopped()
    assert stop["reason"] == "breakpoint"
    assert c.scope("Locals")["code"]["value"] == "65"
    # Stopped: host lines, another client's state and type.
    for text in ("one", "two", "three"):
        host.send(text)
    watcher.send(json.dumps({"id": 1, "do": "state"}))
    state = watcher.reply()
    assert state["id"] == 1 and "ok" in state
    watcher.send(json.dumps({"id": 2, "do": "type", "text": "B"}))
    watcher.send(json.dumps({"id": 3, "do": "state"}))
    with pytest.raises(socket.timeout):
        watcher.reply(timeout=0.5)  # the type waits, and the state after it
    with pytest.raises(socket.timeout):
        host.line(timeout=0.2)  # nothing answered yet
    c.ok("continue", threadId=1)
    assert typist.reply()["id"] == 1
    typed = watcher.reply()
    assert typed["id"] == 2 and "ok" in typed, typed
    assert watcher.reply()["id"] == 3
    assert [host.line(), host.line(), host.line()] == ["got one", "got two", "got three"]
    deadline = time.monotonic() + TIMEOUT
    while True:
        watcher.send(json.dumps({"id": 4, "do": "state"}))
        lines = watcher.reply()["ok"]["display"]
        if any("key 66" in str(line) for line in lines) or time.monotonic() > deadline:
            break
    assert any("key 66" in str(line) for line in lines), lines
    c.ok("disconnect")
    for client in (host, typist, watcher):
        client.close()
    # Detached: the terminal goes on, and another debugger may attach.
    c2 = attach(served)
    c2.ok("attach")
    assert served["proc"].poll() is None


def test_launch_is_refused_and_a_second_debugger_is_told_the_place_is_taken(served):
    c = attach(served)
    answer = c.request("launch", scenario="x.yaml")
    assert not answer["success"] and "attach" in answer["message"]
    c.ok("attach")
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(TIMEOUT)
    sock.connect(str(served["tmp"] / "dap"))
    other = dapclient.Client(sock=sock)
    said = other.event("output")
    assert "Another debugger" in said["output"]
    other.drain(TIMEOUT)
    assert other.closed


def test_pause_stops_the_served_terminal_between_events(served):
    c = attach(served)
    c.ok("attach")
    c.ok("configurationDone")
    c.ok("pause", threadId=1)
    stop = c.stopped()
    assert stop["reason"] == "pause"
    frames = c.frames()
    assert frames[0]["name"] == "waiting for the next event"
    globals_ = c.scope("Globals")
    assert sorted(globals_) == ["on_key", "on_receive"]
    c.ok("continue", threadId=1)
    c.ok("disconnect")


def test_a_tcp_adapter_needs_its_token(short_tmp):
    tmp_path = short_tmp
    (tmp_path / "xdg").mkdir(mode=0o700)
    app = tmp_path / "app.lua"
    app.write_text(APP)
    proc = subprocess.Popen([RUNNER, "--serve", "--dap", "tcp:0", "--control", "none",
                             "--app", str(app)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path / "xdg")))
    try:
        lines = [proc.stdout.readline().rstrip("\n") for _ in range(2)]
        token_file = lines[0][len("Debug adapter token: "):]
        assert lines[0].startswith("Debug adapter token: ")
        assert os.stat(token_file).st_mode & 0o777 == 0o600
        port = int(lines[1].rsplit(":", 1)[1])
        for token, allowed in (("wrong", False), (open(token_file).read().strip(), True)):
            c = dapclient.Client(sock=socket.create_connection(("127.0.0.1", port), TIMEOUT))
            c.ok("initialize", adapterID="tavrik")
            answer = c.request("attach", token=token)
            assert answer["success"] == allowed, answer
            c.request("disconnect")
            c.sock.close()
            time.sleep(0.2)
    finally:
        proc.terminate()
        proc.wait(10)


def test_dap_on_another_machines_address_is_refused(tmp_path):
    result = subprocess.run([RUNNER, "--serve", "--dap", "tcp:0.0.0.0:0"], capture_output=True,
                            text=True, timeout=TIMEOUT,
                            env=dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path)))
    assert result.returncode == 2
    assert "loopback" in result.stderr


@pytest.mark.parametrize("args", [["--dap"], ["--serve", "--dap"]], ids=["launch", "serve"])
def test_a_library_without_the_debugging_extension_refuses_dap(tmp_path, args):
    """One line on stderr about it (beside the clock extension's notice of a served terminal)
    and exit status 2, before anything starts."""
    env = dict(os.environ, LD_LIBRARY_PATH=os.environ["STANDIN_DIR"],
               XDG_RUNTIME_DIR=str(tmp_path))
    result = subprocess.run([RUNNER, *args], capture_output=True, text=True, env=env,
                            timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    assert result.returncode == 2
    lines = [line for line in result.stderr.splitlines() if "clock extension" not in line]
    assert len(lines) == 1 and "no debugging extension (EmulGetDebugger)" in lines[0], lines
    assert result.stdout == ""
