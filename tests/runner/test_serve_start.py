"""emulator-run --serve's start: played at once in virtual time (the default) or in real time
(--real-start), each checked through the control link against the terminal's documented
start-up: the start trace, then online, the own screen with the clock line at the machine's
time. A restart (the control link's reset) plays its start-up at once too.

    EMULATOR_RUN=build/runner/emulator-run STANDIN_DIR=build/tests/standin \
        python3 -m pytest tests/runner/test_serve_start.py
"""
import datetime
import os
import re
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "control"))
from controlclient import Client  # noqa: E402

RUNNER = os.environ.get("EMULATOR_RUN", "emulator-run")
STANDIN_DIR = os.environ.get("STANDIN_DIR")
# A zone west of UTC with no daylight saving time, written out so that no time zone database
# is needed: the clock line shows UTC - 3 h.
ZONE = "XYZ+3"
ZONE_OFFSET = datetime.timedelta(hours=-3)
SECOND = datetime.timedelta(seconds=1)
CLOCK_LINE = re.compile(r"^(\d{4})-(\d\d)-(\d\d)  (\d\d):(\d\d):(\d\d)$")


class Terminal:
    """emulator-run --serve with its start lines read up to Ready, and a control client."""

    def __init__(self, tmp_path, *args, env=None):
        runtime = tmp_path / "xdg"
        runtime.mkdir(mode=0o700, parents=True)
        self.env = dict(env or os.environ, XDG_RUNTIME_DIR=str(runtime), TZ=ZONE)
        self.proc = subprocess.Popen(
            [RUNNER, "--serve", "--exit-with-parent", "--com1", "none", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        self.lines = []
        while True:
            line = self.proc.stdout.readline()
            assert line, f"ended before Ready: {self.proc.stderr.read()}"
            self.lines.append(line.rstrip("\n"))
            if line == "Ready\n":
                break
        control = next(l for l in self.lines if l.startswith("Control: unix:"))
        self.client = Client(control[len("Control: unix:"):])

    def stop(self):
        self.client.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=10)
        return status, self.proc.stderr.read()


@pytest.fixture
def started(tmp_path):
    made = []

    def start(*args, env=None, name="t"):
        terminal = Terminal(tmp_path / name, *args, env=env)
        made.append(terminal)
        return terminal

    yield start
    for terminal in made:
        terminal.stop()


def clock_of(line):
    """The moment a clock line shows, as UTC."""
    m = CLOCK_LINE.match(line)
    assert m, f"not a clock line: {line!r}"
    shown = datetime.datetime(*map(int, m.groups()), tzinfo=datetime.timezone.utc)
    return shown - ZONE_OFFSET


def clock_line(moment):
    """The clock line showing a moment given in UTC."""
    return (moment + ZONE_OFFSET).strftime("%Y-%m-%d  %H:%M:%S")


def assert_clock_now(line):
    now = datetime.datetime.now(datetime.timezone.utc)
    shown = clock_of(line)
    # The line shows whole seconds; the machine may be busy for a moment.
    assert now - datetime.timedelta(seconds=3) <= shown <= now + datetime.timedelta(seconds=0.1), \
        f"clock line {line!r} at {now:%H:%M:%S} UTC"


def own_screen(terminal):
    state = terminal.client.ok("state")
    assert_clock_now(state["display"][1])
    return {"display": [state["display"][0], state["display"][2], state["display"][3]],
            "cursor": state["cursor"], "lamps": state["lamps"], "online": state["online"]}


def trace(terminal):
    lines = terminal.client.ok("lines", port="int")["lines"]
    return [(line["text"], line["time"]) for line in lines]


@pytest.mark.parametrize("app", [None, "t4.lua"])
def test_fast_start_shows_what_a_real_start_shows(started, app):
    app_args = ("--app", os.path.join(os.path.dirname(__file__), "..", "..", "examples",
                                      "apps", app)) if app else ()
    real = started(*app_args, "--real-start", name="real")
    fast = started(*app_args, name="fast")
    seen = own_screen(fast)
    assert seen == own_screen(real)
    assert seen["display"] == ["Tavrik T4 Terminal", "", ""]
    assert seen["cursor"] == {"row": 3, "column": 0, "shown": True}
    assert seen["online"] and seen["lamps"]["online"]
    assert not any(on for name, on in seen["lamps"].items() if name != "online")
    # The documented start-up, in order: the start trace, then online a second later.
    real_trace, fast_trace = trace(real), trace(fast)
    assert [text for text, _ in real_trace] == ["START 1.0", "ONLINE ON"]
    assert [text for text, _ in fast_trace] == ["START 1.0", "ONLINE ON"]
    # The real start waited its second; the fast one did not.
    assert real_trace[1][1] >= 950
    assert fast_trace[1][1] < 900
    # The terminal answers at once after Ready, and its clock goes on in real time.
    shown = clock_of(fast.client.ok("state")["display"][1])
    fast.client.ok("expect", display={"line": 1, "equals": clock_line(shown + SECOND)},
                   within="2500ms")
    assert_clock_now(fast.client.ok("state")["display"][1])


def test_reset_plays_the_start_up_at_once(started):
    terminal = started()
    client = terminal.client
    client.ok("key", key="F1")
    client.ok("inputs", inputs=[2])
    client.ok("expect", lamp={"out1": "on"})
    before = clock_of(client.ok("state")["display"][1])
    client.ok("reset")
    # Online with the own screen at the reply: no request after it sees the start-up screen.
    state = client.ok("state")
    assert state["online"] and state["inputs"] == []
    assert not state["lamps"]["out1"]
    assert state["display"][0] == "Tavrik T4 Terminal"
    assert state["display"][3] == ""
    # The clock line never goes back across the restart, and shows the machine's time.
    assert clock_of(state["display"][1]) >= before
    assert_clock_now(state["display"][1])
    # This client's expectations see the restart's own start-up lines, in order.
    client.ok("expect", port={"int": {"equals": "START 1.0"}}, within="0s")
    client.ok("expect", port={"int": {"equals": "ONLINE ON"}}, within="0s")
    # Commands are answered at once (not "ERR busy" as during a start-up).
    client.ok("send", port="com1", text="VERSION?")
    client.ok("expect", port={"com1": {"equals": "OK VERSION 1.0"}}, within="1s")


def test_real_start_and_reset_take_their_second(started):
    terminal = started("--real-start")
    client = terminal.client
    client.ok("reset")
    client.ok("expect", lamp={"online": "off"}, display={"line": 3, "equals": "Starting..."},
              within="500ms")
    client.ok("expect", lamp={"online": "on"}, within="5s")


@pytest.mark.skipif(not STANDIN_DIR, reason="STANDIN_DIR does not name the stand-in library")
def test_library_without_the_clock_extension_starts_in_real_time(started):
    env = dict(os.environ, LD_LIBRARY_PATH=STANDIN_DIR, STANDIN_STATUS="0x01")
    terminal = started(env=env)
    status, stderr = terminal.stop()
    assert status == 0
    assert stderr == ("emulator-run: the library has no clock extension (EmulSetClock); "
                      "starting in real time\n")
