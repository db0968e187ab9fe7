#!/usr/bin/env python3
"""The whole program on a bare X server with real X key and mouse events (xdotool), over the
stand-in library, which writes down every call it gets.

    keyboard_x11.py <emulator> <folder of the stand-in libemul.so>
"""
import os
import subprocess
import sys
import tempfile
import time

emulator, standin_dir = sys.argv[1], sys.argv[2]
LEFT, TOP = 253, 21  # where the window's client area stands without a window manager


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True).stdout


def click(x, y):
    xdotool("mousemove", str(LEFT + x), str(TOP + y), "click", "1")


def wait_for(what, predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    sys.exit(f"FAIL: timed out waiting for {what}")


log_path = tempfile.mktemp(prefix="standin-", suffix=".log")
env = dict(os.environ, LD_LIBRARY_PATH=standin_dir, STANDIN_LOG=log_path)
# The Central European letters typed below, on keys of their own.
subprocess.run([os.path.join(os.path.dirname(__file__), "map-keys.sh"), "scaron Scaron", "ccaron Ccaron",
                "EuroSign"], check=True)
program = subprocess.Popen([emulator], env=env)
failures = []


def keys_sent():
    try:
        with open(log_path) as f:
            return [int(line.split()[2]) for line in f if line.startswith("KEY ")]
    except FileNotFoundError:
        return []


def expect_keys(what, action, expected):
    before = len(keys_sent())
    action()
    # A marker key that always reaches the terminal closes each step, so a step that
    # wrongly sends nothing or too much shows up without waiting on a timeout.
    xdotool("key", "--delay", "20", "F2")
    got = wait_for(f"the marker after {what}",
                   lambda: k if (k := keys_sent()[before:]) and k[-1] == 201 else None)
    got = got[:-1]
    if got != expected:
        failures.append(f"{what}: sent {got}, expected {expected}")


try:
    window = wait_for("the window", lambda: xdotool("search", "--name", "^Tavrik Terminal Emulator", check=False).split())[0]
    wait_for("the window to take the keyboard", lambda: xdotool("getwindowfocus").strip() == window)

    expect_keys("typed text", lambda: xdotool("type", "--delay", "20", "Ab 1"), [65, 98, 32, 49])
    expect_keys("function and arrow keys",
                lambda: xdotool("key", "--delay", "20", "F1", "F3", "F4", "F8", "F9", "Up", "Down", "Left", "Right",
                                "shift+F1", "ctrl+F1", "F5", "F6", "F7", "F10", "F11", "F12"),
                [200, 202, 203, 222, 220, 210, 211, 212, 213, 200, 200])
    expect_keys("Enter, Backspace, Escape", lambda: xdotool("key", "--delay", "20", "Return", "BackSpace", "Escape"),
                [13, 8, 27])
    expect_keys("control codes", lambda: xdotool("key", "--delay", "20", "ctrl+h", "ctrl+m", "ctrl+a", "ctrl+i",
                                                  "ctrl+bracketleft"), [8, 13, 27])
    expect_keys("Alt with a letter, Tab, Delete",
                lambda: xdotool("key", "--delay", "20", "alt+a", "Tab", "shift+Tab", "ctrl+Tab", "Delete"), [])
    expect_keys("code page 1250 characters", lambda: xdotool("type", "--delay", "40", "šČ€"), [0x9A, 0xC8, 0x80])

    # A click into a data field keeps the keyboard there; OK 1 gives it back. X delivers
    # events in order, so once OK 1 has sent, every key typed before it has been handled.
    before = len(keys_sent())
    click(72 + 50, 176 + 10)
    xdotool("type", "--delay", "20", "xyz")
    xdotool("key", "--delay", "20", "F2", "Return")
    click(488 + 30, 174 + 12)  # OK 1
    sends = wait_for("OK 1 to send", lambda: [l for l in open(log_path) if l.startswith("SEND 0")])
    if sends[-1].split()[2:] != [str(ord(c)) for c in "xyz"]:
        failures.append(f"OK 1 sent {sends[-1].strip()}, expected the text xyz")
    if keys_sent()[before:]:
        failures.append(f"keys reached the terminal while Edit1 held the focus: {keys_sent()[before:]}")
    expect_keys("after OK 1", lambda: xdotool("type", "--delay", "20", "k"), [107])

    # A click into the display gives it the focus for at most one tick.
    click(176 + 100, 32 + 50)
    time.sleep(0.2)
    expect_keys("after a click into the display", lambda: xdotool("type", "--delay", "20", "d"), [100])

    # Held key: every auto-repeated event sends one code.
    before = len(keys_sent())
    xdotool("keydown", "r")
    time.sleep(1.2)
    xdotool("keyup", "r")
    repeats = wait_for("auto-repeat", lambda: keys_sent()[before:])
    if set(repeats) != {114} or len(repeats) < 2:
        failures.append(f"holding r sent {repeats}, expected several 114")
except SystemExit as e:
    failures.append(str(e))
finally:
    program.terminate()
    program.wait(timeout=10)
    if os.path.exists(log_path):
        os.unlink(log_path)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all X11 keyboard checks passed")
