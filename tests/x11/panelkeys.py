"""Helpers for the whole program on a bare X server, driven by real X events (xdotool), over
the stand-in library, which writes down every call it gets (STANDIN_LOG)."""
import os
import shutil
import subprocess
import tempfile
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import waiting  # noqa: E402

LEFT, TOP = 253, 21  # where the window's client area stands without a window manager
MARKER = 201  # F2: a key that always reaches the terminal


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True).stdout


def root_window():
    """The X screen's root window: giving it the keyboard takes it from every program."""
    return xdotool("search", "--maxdepth", "0", "--name", "").split()[0]


def click(x, y):
    """A left click at x, y of the window's client area."""
    xdotool("mousemove", str(LEFT + x), str(TOP + y), "click", "1")


def wait_for(what, predicate, timeout=10.0):
    return waiting.wait_for(what, predicate, timeout, lambda message: SystemExit(f"FAIL: {message}"))


class Program:
    """The emulator over the stand-in, in a folder of its own (log, home, runtime folder)."""

    def __init__(self, emulator, standin_dir, env=None):
        self.folder = tempfile.mkdtemp(prefix="panel-x11-")
        self.log_path = os.path.join(self.folder, "calls.log")
        runtime = os.path.join(self.folder, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ, LD_LIBRARY_PATH=standin_dir, STANDIN_LOG=self.log_path,
                        XDG_RUNTIME_DIR=runtime, **(env or {}))
        self.process = subprocess.Popen([emulator], env=self.env)
        self.failures = []

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)

    def calls(self, kind):
        """The logged calls of one kind ("KEY", "SEND" ...), each as its list of numbers."""
        try:
            with open(self.log_path) as f:
                return [[int(n) for n in line.split()[1:]] for line in f if line.split()[0] == kind]
        except FileNotFoundError:
            return []

    def keys_sent(self):
        return [call[1] for call in self.calls("KEY")]

    def wait_until_active(self):
        window = wait_for("the window", lambda: xdotool(
            "search", "--name", "^Tavrik Terminal Emulator", check=False).split())[0]
        # getwindowfocus fails while no window has the focus yet: that is "not yet".
        wait_for("the window to take the keyboard",
                 lambda: xdotool("getwindowfocus", check=False).strip() == window)

    def expect_keys(self, what, action, expected):
        """Runs action and compares the key codes that reached the library with expected."""
        before = len(self.keys_sent())
        action()
        # A marker key that always reaches the terminal closes each step, so a step that
        # wrongly sends nothing or too much shows up without waiting on a timeout.
        xdotool("key", "--delay", "20", "F2")
        got = wait_for(f"the marker after {what}",
                       lambda: k if (k := self.keys_sent()[before:]) and k[-1] == MARKER else None)
        got = got[:-1]
        if got != expected:
            self.failures.append(f"{what}: sent {got}, expected {expected}")
