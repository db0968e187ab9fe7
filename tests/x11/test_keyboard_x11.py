#!/usr/bin/env python3
"""The whole program on a bare X server with real X key and mouse events (xdotool), over the
stand-in library, which writes down every call it gets.

    test_keyboard_x11.py <emulator> <folder of the stand-in libemul.so>
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panelkeys import Program, click, wait_for, xdotool  # noqa: E402

emulator, standin_dir = sys.argv[1], sys.argv[2]
# The Central European letters typed below, on keys of their own.
subprocess.run([os.path.join(os.path.dirname(__file__), "map-keys.sh"), "scaron Scaron", "ccaron Ccaron",
                "EuroSign"], check=True)
program = Program(emulator, standin_dir)
failures = program.failures
expect_keys = program.expect_keys
keys_sent = program.keys_sent


try:
    program.wait_until_active()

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
    sends = wait_for("OK 1 to send", lambda: [s for s in program.calls("SEND") if s[0] == 0])
    if sends[-1][1:] != [ord(c) for c in "xyz"]:
        failures.append(f"OK 1 sent {sends[-1]}, expected port 0 and the text xyz")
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
    program.close()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all X11 keyboard checks passed")
