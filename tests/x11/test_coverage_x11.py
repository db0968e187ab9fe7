"""The window program's --coverage on a bare X server, with the real library and a Lua
application: the tracefile is written when the window closes (as a window manager closes it,
WM_DELETE_WINDOW), at SIGTERM and at the control link's quit, with the lines the session ran;
a library without the extension refuses the option before any window opens.

    xvfb-run.sh python3 -m pytest tests/x11/test_coverage_x11.py   (EMULATOR names the program,
    STANDIN_DIR the stand-in library's folder)
"""
import ctypes
import ctypes.util
import os
import pathlib
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "control"))
from controlclient import Served  # noqa: E402
from panelkeys import wait_for, xdotool  # noqa: E402

EMULATOR = os.environ.get("EMULATOR")
STANDIN_DIR = os.environ.get("STANDIN_DIR")
APP = ("function on_key(code)\n"  # 1
       "  print('key', code)\n"   # 2
       "end\n")                   # 3

pytestmark = pytest.mark.skipif(not EMULATOR, reason="EMULATOR names the window program")


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(window):
    """What a window manager's close button does: WM_DELETE_WINDOW to the window."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(Event)]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    assert x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def tracefile_counts(path):
    """DA and FNDA of the application's record, the tracefile read by lcov --summary too."""
    summary = subprocess.run(["lcov", "--summary", str(path)], capture_output=True, text=True)
    assert summary.returncode == 0, summary.stderr
    lines, functions = {}, {}
    for line in path.read_text().splitlines():
        kind, _, value = line.partition(":")
        if kind == "DA":
            number, count = value.split(",")
            lines[int(number)] = int(count)
        elif kind == "FNDA":
            count, name = value.split(",", 1)
            functions[name] = int(count)
    return lines, functions


@pytest.fixture
def window(tmp_path):
    (tmp_path / "app.lua").write_text(APP)
    served = Served(tmp_path, "--com1", "none", "--com2", "none", "--int", "none",
                    "--control", f"unix:{tmp_path}/control", "--app", str(tmp_path / "app.lua"),
                    "--coverage", str(tmp_path / "window.info"), kind="panel")
    window_id = wait_for("the window", lambda: xdotool(
        "search", "--name", "^Tavrik Terminal Emulator", check=False).split(), timeout=30)[0]
    wait_for("the window to take the keyboard",
             lambda: xdotool("getwindowfocus", check=False).strip() == window_id, timeout=30)
    client = served.client()
    client.ok("expect", lamp={"online": "on"}, within="10s")
    yield served, client, int(window_id)
    client.close()
    served.stop()


@pytest.mark.parametrize("end", ["close", "SIGTERM", "quit"])
def test_the_tracefile_is_written_when_the_window_ends(window, tmp_path, end):
    served, client, window_id = window
    xdotool("type", "--delay", "30", "ab")  # keys at the panel count as any
    client.ok("expect", port={"int": {"equals": "key\t98"}}, within="5s")
    assert (tmp_path / "window.info").read_bytes() == b"", "written only at the end"
    if end == "close":
        close_window(window_id)
    elif end == "SIGTERM":
        served.proc.send_signal(signal.SIGTERM)
    else:
        client.ok("quit")
    assert served.proc.wait(timeout=20) == 0, served.proc.stderr.read()
    text = (tmp_path / "window.info").read_text()
    assert text.startswith(f"TN:emulator\nSF:{tmp_path}/app.lua\n")
    assert tracefile_counts(tmp_path / "window.info") == ({1: 1, 2: 2, 3: 4},
                                                          {"main chunk": 1, "on_key": 2})


def test_an_unwritable_path_is_refused_before_the_window_opens(tmp_path):
    result = subprocess.run([EMULATOR, "--coverage", str(tmp_path / "missing" / "x.info")],
                            capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == (f"emulator: --coverage: cannot write \"{tmp_path}/missing/x.info\": "
                             "No such file or directory\n")


@pytest.mark.skipif(not STANDIN_DIR, reason="STANDIN_DIR names the stand-in library's folder")
def test_a_library_without_the_extension_refuses_the_option(tmp_path):
    env = dict(os.environ, LD_LIBRARY_PATH=STANDIN_DIR, XDG_RUNTIME_DIR=str(tmp_path))
    result = subprocess.run([EMULATOR, "--coverage", str(tmp_path / "x.info")],
                            capture_output=True, text=True, env=env, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, "", "emulator: --coverage: the library has no coverage extension (EmulStartCoverage)\n")
