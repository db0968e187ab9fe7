#!/usr/bin/env python3
"""The keyboard of a Central European operator: the whole program on a bare X server with the
Czech layout (setxkbmap cz), real X key events (xdotool), over the stand-in library.

Letters composed with a dead key reach the terminal whole, as their code page 1250 byte, and
a composition never leaks into a later key; Caps Lock with Shift types what the layout gives.
Composition runs through Qt's own input method for X ("compose", the default when no other
is set), with the compose table of the locale (C.UTF-8, set by xvfb-run.sh), so it is asked
for explicitly, and the user's own compose files are kept out.

    test_keyboard_cz_x11.py <emulator> <folder of the stand-in libemul.so>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panelkeys import Program, click, root_window, xdotool  # noqa: E402

emulator, standin_dir = sys.argv[1], sys.argv[2]
EDIT1, OK1 = (72 + 50, 176 + 10), (488 + 30, 174 + 12)

subprocess.run(["setxkbmap", "cz"], check=True)
home = tempfile.mkdtemp(prefix="home-")
env = {"QT_IM_MODULE": "compose", "HOME": home, "XDG_CONFIG_HOME": home}
os.environ.pop("XCOMPOSEFILE", None)
program = Program(emulator, standin_dir, env)


def keys(*names):
    return lambda: xdotool("key", "--delay", "40", *names)


try:
    program.wait_until_active()
    expect = program.expect_keys
    # The layout's own letters, on keys of their own (no composing).
    expect("e caron and s caron keys", keys("ecaron", "scaron"), [0xEC, 0x9A])
    # Dead key, then a letter: the composed letter.
    expect("dead caron, d", keys("dead_caron", "d"), [0xEF])
    expect("dead acute, e", keys("dead_acute", "e"), [0xE9])
    expect("dead caron, Shift+d", keys("dead_caron", "shift+d"), [0xCF])
    expect("dead acute, u; dead caron, z", keys("dead_acute", "u", "dead_caron", "z"), [0xFA, 0x9E])
    expect("dead caron, space: the caron itself", keys("dead_caron", "space"), [0xA1])
    # A composed letter without a byte in code page 1250.
    expect("dead caron, g", keys("dead_caron", "g"), [ord("?")])
    # A dead key alone sends nothing, and what cancels it goes through as itself.
    expect("dead caron, q", keys("dead_caron", "q"), [ord("q")])
    expect("dead acute, F1, e", keys("dead_acute", "F1", "e"), [200, ord("e")])
    expect("dead acute, Enter", keys("dead_acute", "Return"), [13])

    # A dead key typed into a field: the field composes, and a composition begun there
    # never completes at the terminal once OK 1 gives the keyboard back.
    def dead_key_left_in_a_field_then_d():
        click(*EDIT1)
        xdotool("key", "--delay", "40", "dead_acute", "e", "dead_caron")
        click(*OK1)
        xdotool("key", "d")

    expect("d after a dead key left in a field", dead_key_left_in_a_field_then_d, [ord("d")])
    sends = program.calls("SEND")
    if not sends or sends[-1] != [0, 0xE9]:
        program.failures.append(f"OK 1 sent {sends[-1:]}, expected port 0 with e acute")
    expect("dead caron, d once the keyboard is back", keys("dead_caron", "d"), [0xEF])

    # Caps Lock: Shift takes it back off a letter, as in every field and program. (No É at
    # the terminal here: its code, 201, is F2's, the marker that closes every step.)
    expect("Caps Lock, Shift+a, a", keys("Caps_Lock", "shift+a", "a"), [ord("a"), ord("A")])
    expect("Caps Lock, dead acute, a", keys("dead_acute", "a"), [0xC1])
    expect("Caps Lock off, Shift+a, a", keys("Caps_Lock", "shift+a", "a"), [ord("A"), ord("a")])

    # The first dead key after the window gets the keyboard back composes like any other,
    # however soon it comes. The keyboard is taken away long enough for the program to see
    # itself inactive, given back, and the keys typed after a delay; "busy" stops the program
    # meanwhile, so that it reads the focus and the keys in one go.
    window = xdotool("search", "--name", "^Tavrik Terminal Emulator").split()[0]
    FOCUS_DELAYS = [("0 ms", 0), ("20 ms", 0.02), ("50 ms", 0.05), ("100 ms", 0.1),
                    ("250 ms", 0.25), ("busy", None)]
    ROUNDS = 3

    def dead_key_after_focus(delay):
        def action():
            xdotool("windowfocus", root_window())
            time.sleep(0.6)
            if delay is None:
                os.kill(program.process.pid, signal.SIGSTOP)
            try:
                xdotool("windowfocus", window)
                if delay:
                    time.sleep(delay)
                xdotool("key", "--delay", "40", "dead_caron", "d")
            finally:
                if delay is None:
                    os.kill(program.process.pid, signal.SIGCONT)
        return action

    for name, delay in FOCUS_DELAYS:
        for round_ in range(ROUNDS):
            expect(f"dead caron, d {name} after the focus (round {round_ + 1})",
                   dead_key_after_focus(delay), [0xEF])
except SystemExit as e:
    program.failures.append(str(e))
finally:
    program.close()
    shutil.rmtree(home, ignore_errors=True)

if program.failures:
    print("\n".join(program.failures))
    sys.exit(1)
print("all keyboard checks with the Czech layout passed")
