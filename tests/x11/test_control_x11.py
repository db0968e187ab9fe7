"""The window program driven over its control link on a bare X server, with the real library:
requests act on the terminal whatever holds the keyboard, and a screenshot is the window.

    xvfb-run.sh python3 -m pytest tests/x11/test_control_x11.py   (EMULATOR names the program)
"""
import base64
import os
import pathlib
import struct
import subprocess
import sys
import zlib

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "control"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
import tavrik  # noqa: E402
from controlclient import Served  # noqa: E402
from panelkeys import click, wait_for, xdotool  # noqa: E402

WIDTH, HEIGHT = 577, 633
EDIT1 = (72 + 200, 176 + 10)  # the Com1 send field
BUTTON1 = (488 + 36, 174 + 12)  # its OK button
IN1 = (96 + 8, 32 + 8)  # the Input 1 check box


@pytest.fixture
def window(tmp_path):
    served = Served(tmp_path, "--com1", "pty", "--com2", "none", "--int", "none",
                    "--control", f"unix:{tmp_path}/control", kind="panel")
    try:
        window_id = wait_for("the window", lambda: xdotool(
            "search", "--name", "^Tavrik Terminal Emulator", check=False).split(), timeout=30)[0]
        # Until a window has the keyboard, xdotool finds none and fails: asked again.
        wait_for("the window to take the keyboard",
                 lambda: xdotool("getwindowfocus", check=False).strip() == window_id,
                 timeout=30)
        client = served.client()
        client.ok("expect", lamp={"online": "on"}, within="10s")
    except BaseException:
        # A window left open would be found in the next test's place.
        served.stop()
        raise
    yield served, client
    client.close()
    served.stop()


def png_size(png):
    """The width and height of a PNG, its chunks' checksums checked."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at = 8
    size = None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        data = png[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", png[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + data) == crc, kind
        if kind == b"IHDR":
            size = struct.unpack(">II", data[:8])
        at += 12 + length
        if kind == b"IEND":
            break
    assert at == len(png)
    return size


def test_key_reaches_the_terminal_while_a_field_has_the_focus(window):
    served, client = window
    click(*EDIT1)
    xdotool("type", "--delay", "30", "ab")
    # The field holds the keyboard: the typed keys stayed there.
    client.ok("expect", display={"line": 3, "equals": ""}, within="300ms")
    client.ok("type", text="12")
    client.ok("key", key="Backspace")
    client.ok("expect", display={"line": 3, "equals": "1"}, cursor={"row": 3, "column": 1},
              within="2s")
    # The field still has the keyboard and only what was typed there: one more key, then OK.
    xdotool("type", "--delay", "30", "c")
    click(*BUTTON1)
    client.ok("expect", port={"com1": {"equals": "ERR unknown command"}}, within="2s")
    received = client.ok("lines", port="com1", direction="rx")["lines"]
    assert [line["text"] for line in received] == ["abc"]
    assert client.ok("state")["display"][3] == "1"


def test_screenshot_is_the_window(window):
    served, client = window
    client.ok("type", text="42")
    client.ok("expect", display={"line": 3, "equals": "42"})
    shot = client.ok("screenshot")
    png = base64.b64decode(shot["png"], validate=True)
    assert png_size(png) == (WIDTH, HEIGHT)
    assert (shot["width"], shot["height"]) == (WIDTH, HEIGHT)


def test_python_client_screenshot_is_the_png(window):
    served, _ = window
    with tavrik.Terminal(str(served.path)) as term:
        png = term.screenshot()
    assert png_size(png) == (WIDTH, HEIGHT)


def test_inputs_set_over_the_link_show_in_the_window(window):
    served, client = window
    client.ok("inputs", inputs=[2, 4])
    # The operator then ticks Input 1: the window reads its four boxes, which show the
    # inputs the request set.
    click(*IN1)
    wait_for("input 1 on", lambda: client.ok("state")["inputs"] == [1, 2, 4], timeout=5)
    # A reset turns every input off, boxes included.
    client.ok("reset")
    assert client.ok("state")["inputs"] == []
    click(*IN1)
    wait_for("input 1 alone", lambda: client.ok("state")["inputs"] == [1], timeout=5)


def test_client_actions_are_recorded(tmp_path):
    """A session with --record-scenario in which a control client acts: each action is the
    step it is, so the recording causes what it expects and replays; a reset, which no step
    does, stops the recording there with a note."""
    scenario = tmp_path / "session.yaml"
    served = Served(tmp_path, "--com1", "none", "--com2", "none", "--int", "none",
                    "--control", f"unix:{tmp_path}/control", "--record-scenario", str(scenario),
                    kind="panel")
    try:
        client = served.client()
        client.ok("expect", lamp={"online": "on"}, within="10s")
        client.ok("type", text="hello 12:30")
        client.ok("key", key="Enter")
        client.ok("expect", port={"com1": {"equals": "hello 12:30"}}, within="2s")
        client.ok("send", port="com1", text="OUT 2 ON")
        client.ok("expect", lamp={"out2": "on"}, within="2s")
        client.ok("inputs", inputs=[1])
        client.ok("key", key="F1")
        client.ok("expect", lamp={"out1": "on"}, port={"com1": {"equals": "IN 1 ON"}},
                  within="2s")
        client.ok("reset")
        client.ok("expect", lamp={"online": "on"}, within="10s")
        client.close()
    finally:
        assert served.stop() == 0
    text = scenario.read_text(encoding="utf-8")
    steps = [line.split("  # ")[0] for line in text.split("\n") if line.startswith("- ")]
    actions = [step for step in steps if not step.startswith(("- expect:", "- wait:"))]
    assert actions == ['- type: "hello 12:30"', "- key: Enter",
                       '- send: {port: com1, text: "OUT 2 ON"}', "- inputs: [1]",
                       "- key: F1"], text
    assert "from a control client\n" in text
    assert "a control client restarted the terminal, which no scenario step does.\n" in text
    assert 'com1: {equals: "IN 1 ON"}' in text and 'com1: {equals: "hello 12:30"}' in text
    replay = subprocess.run([os.environ["EMULATOR_RUN"], str(scenario)], capture_output=True,
                            text=True, timeout=120)
    assert replay.returncode == 0 and "PASS " in replay.stdout, (replay.stdout, replay.stderr,
                                                                 text)
