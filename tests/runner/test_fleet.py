"""emulator-run --serve --terminals N: a fleet of terminals, each its own process, under one
parent: a start line per terminal and one Ready, each terminal on its own port with its own
number (the built-in application and t4.lua), nothing reaching another's port, pseudo-terminals
in each one's own instance folder, a killed terminal reported while the others go on (and
started again with --restart), SIGTERM stopping all and removing every link, the figures.

    EMULATOR_RUN=build/runner/emulator-run python3 -m pytest tests/runner/test_fleet.py
"""
import os
import pathlib
import queue
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

RUNNER = os.environ.get("EMULATOR_RUN", "emulator-run")
T4 = pathlib.Path(__file__).parents[2] / "examples" / "apps" / "t4.lua"
START_LINE = re.compile(r"^Terminal (\d+): (.*)$")


def free_base(count):
    """A base port whose next count ports (base+1 ...) are free now."""
    for _ in range(50):
        base = random.randrange(20000, 60000 - count)
        held = []
        try:
            for port in range(base + 1, base + count + 1):
                s = socket.socket()
                s.bind(("127.0.0.1", port))
                held.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    pytest.skip("no free range of ports")


class Fleet:
    def __init__(self, runtime, *args):
        self.runtime = runtime
        self.proc = subprocess.Popen([RUNNER, "--serve", "--exit-with-parent", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, XDG_RUNTIME_DIR=str(self.runtime)))
        # Its output a line at a time, read on a thread of its own, so that a line that never
        # comes fails the test instead of hanging it.
        self.out = queue.Queue()
        self.rest = []
        threading.Thread(target=self._read, daemon=True).start()
        self.lines = {}
        self.head = []
        while (line := self.readline(60)) != "Ready":
            assert line is not None, f"no Ready after {self.head}"
            self.head.append(line)
            if m := START_LINE.match(line):
                self.lines[int(m.group(1))] = m.group(2)

    def _read(self):
        for line in self.proc.stdout:
            self.out.put(line.rstrip("\n"))
        self.out.put(None)

    def readline(self, seconds):
        try:
            return self.out.get(timeout=seconds)
        except queue.Empty:
            return None

    def children(self):
        """The terminals' processes by number."""
        found = {}
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                if parent != self.proc.pid:
                    continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
                found[int(env[b"EMUL_TERMINAL_NUMBER"])] = int(pid)
            except (FileNotFoundError, ProcessLookupError, KeyError, IndexError):
                pass
        return found

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=60)
        lines = []
        while (line := self.readline(10)) is not None:
            lines.append(line)
        return status, "".join(l + "\n" for l in lines), self.proc.stderr.read()


def ask(port, text=b"NUMBER?\r\n"):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(text)
        answer = b""
        while not answer.endswith(b"\r\n"):
            chunk = s.recv(100)
            assert chunk, f"port {port} closed"
            answer += chunk
        return answer


@pytest.fixture
def fleets():
    made = []

    def start(*args):
        # A short runtime folder: a Unix socket's path has room for about 100 bytes.
        made.append(Fleet(pathlib.Path(tempfile.mkdtemp(prefix="fleet-", dir="/tmp")), *args))
        return made[-1]

    yield start
    for fleet in made:
        if fleet.proc.poll() is None:
            fleet.proc.kill()
            fleet.proc.wait()
        shutil.rmtree(fleet.runtime, ignore_errors=True)


def test_fifty_terminals_each_on_its_own_port(fleets):
    base = free_base(50)
    fleet = fleets("--terminals", "50", "--com1", f"tcp:{base}+", "--control", "none")
    assert sorted(fleet.lines) == list(range(1, 51))
    assert fleet.head[-1] == "Serving 50 terminals (1-50); stop with Ctrl+C or SIGTERM."
    for n, line in fleet.lines.items():
        assert line == (f"Com1: TCP 127.0.0.1:{base + n}; Com2: no link; Int. port: no link")
    # Every terminal at once: a client on each port, each asking; each hears only its own
    # terminal's answer, and no client hears anything it did not ask for.
    clients = {n: socket.create_connection(("127.0.0.1", base + n), timeout=10)
               for n in range(1, 51)}
    try:
        for n, client in clients.items():
            if n % 2:
                client.sendall(b"NUMBER?\r\n")
        heard = {n: b"" for n in clients}
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and any(
                not heard[n].endswith(b"\r\n") for n in clients if n % 2):
            ready, _, _ = select.select(list(clients.values()), [], [], 1)
            for n, client in clients.items():
                if client in ready:
                    heard[n] += client.recv(4096)
        time.sleep(0.3)
        for n, client in clients.items():
            client.setblocking(False)
            try:
                heard[n] += client.recv(4096)
            except BlockingIOError:
                pass
        assert heard == {n: (f"OK NUMBER {n}\r\n".encode() if n % 2 else b"") for n in clients}
    finally:
        for client in clients.values():
            client.close()
    status, out, err = fleet.stop()
    assert status == 0, err
    figures = out.splitlines()
    assert figures[-1] == ("50 terminals: 25 lines in, 150 lines out, 0 application errors, "
                           "0 restarts")
    # Each asked terminal: its one line in, its answer and its start-up's and the command's
    # traces out.
    assert "Terminal 1: 1 line in, 4 lines out, 0 application errors, 0 restarts" in figures
    assert "Terminal 2: 0 lines in, 2 lines out, 0 application errors, 0 restarts" in figures


def test_numbers_from_first_through_the_lua_application(fleets):
    base = free_base(10)
    fleet = fleets("--terminals", "3", "--first", "7", "--com1", f"tcp:{base}+",
                   "--control", "none", "--app", str(T4))
    assert sorted(fleet.lines) == [7, 8, 9]
    assert fleet.head[-1] == "Serving 3 terminals (7-9); stop with Ctrl+C or SIGTERM."
    assert [ask(base + n) for n in (7, 8, 9)] == [b"OK NUMBER 7\r\n", b"OK NUMBER 8\r\n",
                                                 b"OK NUMBER 9\r\n"]
    assert fleet.stop()[0] == 0


def test_pseudo_terminals_and_control_in_each_ones_folder(fleets):
    fleet = fleets("--terminals", "3", "--com1", "pty")
    folders = set()
    for n, line in fleet.lines.items():
        m = re.fullmatch(r"Com1: (/dev/pts/\d+) \(linked as (.*)/tavrik-terminal/com1\); "
                         r"Com2: no link; Int\. port: no link; "
                         r"Control: unix:(.*)/tavrik-terminal/control", line)
        assert m, line
        assert m.group(2) == m.group(3)
        folder = pathlib.Path(m.group(2))
        assert folder.name == str(n) and folder.parent.parent == fleet.runtime
        assert (folder.stat().st_mode & 0o777) == 0o700
        folders.add(folder.parent)
        with open(f"{m.group(2)}/tavrik-terminal/com1", "r+b", buffering=0) as port:
            port.write(b"NUMBER?\r\n")
            assert port.read(100) == f"OK NUMBER {n}\r\n".encode()
    assert len(folders) == 1
    assert (folders.pop().stat().st_mode & 0o777) == 0o700
    status, _, err = fleet.stop()
    assert status == 0, err
    # Every link, socket and folder is gone.
    assert list(fleet.runtime.iterdir()) == []


def test_a_killed_terminal_is_reported_and_the_others_go_on(fleets):
    base = free_base(5)
    fleet = fleets("--terminals", "5", "--com1", f"tcp:{base}+", "--control", "none")
    children = fleet.children()
    assert sorted(children) == [1, 2, 3, 4, 5]
    os.kill(children[3], signal.SIGKILL)
    deadline = time.monotonic() + 10
    while 3 in fleet.children() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    assert [ask(base + n) for n in (1, 2, 4, 5)] == [f"OK NUMBER {n}\r\n".encode()
                                                     for n in (1, 2, 4, 5)]
    with pytest.raises(OSError):
        ask(base + 3)
    status, out, err = fleet.stop()
    assert status == 0
    assert ("emulator-run: terminal 3 ended: ended by signal 9; the others go on\n" in err), err
    assert "Terminal 3: 0 lines in, 0 lines out, 0 application errors, 0 restarts" in out


def test_restart_starts_a_killed_terminal_again(fleets):
    base = free_base(2)
    fleet = fleets("--terminals", "2", "--restart", "--com1", f"tcp:{base}+",
                   "--control", "none")
    os.kill(fleet.children()[2], signal.SIGKILL)
    line = fleet.readline(20)
    assert line == (f"Terminal 2 restarted: Com1: TCP 127.0.0.1:{base + 2}; Com2: no link; "
                    "Int. port: no link")
    deadline = time.monotonic() + 10
    while True:
        try:
            assert ask(base + 2) == b"OK NUMBER 2\r\n"
            break
        except OSError:
            assert time.monotonic() < deadline
            time.sleep(0.1)
    status, out, err = fleet.stop()
    assert status == 0
    assert "emulator-run: terminal 2 ended: ended by signal 9; starting it again in 1 s\n" in err
    # The killed life's figures are gone with it; the new one's start-up and answer count.
    assert "Terminal 2: 1 line in, 4 lines out, 0 application errors, 1 restart" in out
    assert out.splitlines()[-1].endswith(", 1 restart")


def test_every_terminal_ended_ends_the_fleet(fleets):
    fleet = fleets("--terminals", "2", "--com1", "tcp:0", "--control", "none")
    for pid in fleet.children().values():
        os.kill(pid, signal.SIGKILL)
    assert fleet.proc.wait(timeout=20) == 1
    err = fleet.proc.stderr.read()
    assert err.endswith("emulator-run: every terminal has ended\n"), err


def test_the_fleets_end_ends_its_terminals(fleets):
    fleet = fleets("--terminals", "3", "--com1", "tcp:0", "--control", "none")
    children = fleet.children()
    fleet.proc.kill()
    fleet.proc.wait()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p in children.values()):
        time.sleep(0.05)
    assert not [p for p in children.values() if os.path.exists(f"/proc/{p}/stat") and
                open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"]
