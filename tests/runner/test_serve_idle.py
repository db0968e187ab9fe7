"""emulator-run --serve sleeping while the terminal has nothing due (the library's next-due
extension): few snapshots while idle, a host text or a control request handled at once, an
application's timer and the clock line's second on time between sleeps; --no-idle-skip and a
library without the extension tick every millisecond.

    EMULATOR_RUN=build/runner/emulator-run STANDIN_DIR=build/tests/standin \
        python3 -m pytest tests/runner/test_serve_idle.py
"""
import datetime
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "control"))
from controlclient import Client  # noqa: E402

RUNNER = os.environ.get("EMULATOR_RUN", "emulator-run")
STANDIN_DIR = os.environ.get("STANDIN_DIR")


class Terminal:
    """emulator-run --serve with Com1 on a TCP port, read up to Ready, and a control client."""

    def __init__(self, tmp_path, *args, env=None):
        runtime = tmp_path / "xdg"
        runtime.mkdir(mode=0o700)
        self.proc = subprocess.Popen(
            [RUNNER, "--serve", "--exit-with-parent", "--com1", "tcp:0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(env or os.environ, XDG_RUNTIME_DIR=str(runtime), TZ="UTC0"))
        lines = []
        while (line := self.proc.stdout.readline()) != "Ready\n":
            assert line, f"ended before Ready: {self.proc.stderr.read()}"
            lines.append(line)
        text = "".join(lines)
        self.com1 = int(re.search(r"^Com1: TCP 127\.0\.0\.1:(\d+)$", text, re.M).group(1))
        self.client = Client(re.search(r"^Control: unix:(.*)$", text, re.M).group(1))

    def ticks(self):
        return self.client.ok("state")["tick"]

    def stop(self):
        self.client.close()
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=10) == 0


@pytest.fixture
def serve(tmp_path):
    made = []

    def start(*args, env=None):
        made.append(Terminal(tmp_path / str(len(made)), *args, env=env))
        return made[-1]

    for d in range(4):
        (tmp_path / str(d)).mkdir()
    yield start
    for terminal in made:
        terminal.stop()


def snapshots_in(terminal, seconds):
    before = terminal.ticks()
    time.sleep(seconds)
    # The state request itself wakes the terminal for one snapshot.
    return terminal.ticks() - before


def test_idle_terminal_sleeps(serve):
    sleeping = serve()
    ticking = serve("--no-idle-skip")
    # The built-in application has the clock line's second to show, and nothing else.
    assert snapshots_in(sleeping, 2) <= 8
    assert snapshots_in(ticking, 2) >= 1000


@pytest.mark.skipif(not STANDIN_DIR, reason="STANDIN_DIR does not name the stand-in library")
def test_library_without_the_extension_ticks_every_millisecond(serve):
    env = dict(os.environ, LD_LIBRARY_PATH=STANDIN_DIR, STANDIN_STATUS="0x01")
    assert snapshots_in(serve(env=env), 2) >= 1000


def test_host_text_during_a_sleep_is_answered_at_once(serve):
    terminal = serve()
    host = socket.create_connection(("127.0.0.1", terminal.com1), timeout=10)
    replies = b""
    for i in range(20):
        # Just after the clock line's second, the terminal sleeps for most of a second.
        shown = datetime.datetime.strptime(terminal.client.ok("state")["display"][1],
                                           "%Y-%m-%d  %H:%M:%S")
        following = (shown + datetime.timedelta(seconds=1)).strftime("%Y-%m-%d  %H:%M:%S")
        terminal.client.ok("expect", display={"line": 1, "equals": following}, within="1500ms")
        time.sleep(0.05 + 0.04 * i)
        host.sendall(b"VERSION?\r\n")
        while replies.count(b"\r\n") <= i:
            replies += host.recv(4096)
    assert replies == b"OK VERSION 1.0\r\n" * 20
    lines = terminal.client.ok("lines", port="com1", direction="both")["lines"]
    asked = [l for l in lines if l["direction"] == "rx"]
    answered = [l for l in lines if l["direction"] == "tx"]
    assert len(asked) == len(answered) == 20
    # Each answer in the first snapshot after its question was handed over...
    assert [a["tick"] - q["tick"] for q, a in zip(asked, answered)] == [1] * 20
    # ... which came within a tick period or two, not at the next second. (The bound on the
    # slowest leaves room for a busy machine; sleeping through would show hundreds of ms.)
    gaps = [a["time"] - q["time"] for q, a in zip(asked, answered)]
    assert statistics.median(gaps) <= 2, gaps
    assert max(gaps) < 100, gaps


def test_timers_and_the_clock_line_on_time_between_sleeps(serve, tmp_path):
    app = tmp_path / "timers.lua"
    app.write_text("terminal.online(true)\n"
                   "terminal.every(250, function() print('T') end)\n"
                   "function on_clock() print('C') end\n")
    terminal = serve("--app", str(app))
    # From here on (the start-up's second was played at once, its lines all at the start).
    since = terminal.client.ok("lines", port="int")["next"]
    before = terminal.ticks()
    time.sleep(3)
    ticks = terminal.ticks() - before
    lines = terminal.client.ok("lines", port="int", since=since)["lines"]
    timer = [l["time"] for l in lines if l["text"] == "T"]
    clock = [l["time"] for l in lines if l["text"] == "C"]
    assert len(timer) >= 10 and len(clock) >= 2
    # Asleep in between: about four timers and one second a second, each one snapshot.
    assert ticks <= 3 * (4 + 1) + 4
    # Each on time: 250 ms and 1000 ms apart on the program's clock. A wake-up can come late
    # on a busy machine, never early, so the schedule is the one that the earliest of them
    # keeps (measured from the first, a late first made the others look early). A sleep past
    # a timer would show as a whole period; the bound leaves room for a loaded machine.
    for times, period in ((timer, 250), (clock, 1000)):
        shifted = [t - period * k for k, t in enumerate(times)]
        late = [s - min(shifted) for s in shifted]
        assert statistics.median(late) <= 20, (period, late)
        assert max(late) < 100, (period, late)


def test_control_requests_are_served_between_sleeps(serve):
    terminal = serve()
    client = terminal.client
    # An expectation that never holds fails when its within ends, not at the next second.
    for within in (150, 420, 730):
        started = time.monotonic()
        answer = client.call("expect", lamp={"out4": "on"}, within=f"{within}ms")
        waited = (time.monotonic() - started) * 1000
        assert answer["error"]["code"] == "timeout"
        # (The program counts whole milliseconds.)
        assert within - 2 <= waited < within + 100, (within, waited)
    # A key shows in the snapshot right after it. (The state request's own wake-up may take
    # one snapshot after its reply, before the key arrives: on a slow build it does.)
    tick = terminal.ticks()
    client.ok("key", key="F3")
    held = client.ok("expect", lamp={"out3": "on"}, within="0s")
    assert tick + 1 <= held["tick"] <= tick + 2
