#!/usr/bin/env python3
"""The real program over the real library as a screen reader meets it: over AT-SPI (the
accessibility bus of a private D-Bus session), on a private X server, with real X keys.

    dbus-run-session -- xvfb-run.sh /usr/bin/python3 test_accessibility_x11.py <emulator>
                                                                          <stand-in folder>

Checks the accessible tree (every component with its role, name and label), the lamps'
states and events as the terminal switches them (F1 toggles Output 1), the display's text and
caret as the terminal changes them, and the Com1 log's text and its text-inserted events.
The send field and button are worked through AT-SPI as well, as a screen reader user would.
Then, over the stand-in library reporting every lamp bit (which the panel never paints), the
lamps read as not reported yet.
"""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

emulator, standin_dir = sys.argv[1], sys.argv[2]
failures = []
events = []


class Failed(Exception):
    pass


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: {got!r}, expected {expected!r}")


def pump():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(what, predicate, timeout=20.0):
    end = time.monotonic() + timeout
    last = None
    while True:
        pump()
        try:
            last = predicate()
        except GLib.Error as e:  # an object that went away between two calls
            last = e
        if last and not isinstance(last, Exception):
            return last
        if time.monotonic() > end:
            raise Failed(f"timed out after {timeout} s waiting for {what} (last: {last!r})")
        time.sleep(0.02)


def fresh(obj):
    """The object with the client's cache of it dropped: what the program says now."""
    obj.clearCache()
    return obj


def states(obj):
    return {pyatspi.stateToString(s) for s in fresh(obj).getState().getStates()}


def text_of(obj):
    return fresh(obj).queryText().getText(0, -1)


def caret_of(obj):
    return fresh(obj).queryText().caretOffset


def on_event(event):
    try:
        name = event.source.name
    except GLib.Error:
        name = None
    events.append((event.type, name, event.detail1, event.any_data))


def seen(kind, source, **match):
    """The events of a kind from a source, optionally with detail1 / text."""
    out = []
    for kind_, name, detail1, data in events:
        if kind_ != kind or name != source:
            continue
        if "detail1" in match and detail1 != match["detail1"]:
            continue
        if "data" in match and data != match["data"]:
            continue
        out.append((detail1, data))
    return out


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


LAMPS = ["Online", "Output 1", "Output 2", "Output 3", "Output 4", "Relay 1", "Relay 2"]
# Every component but the captions: role, accessible name, and the caption that labels it.
COMPONENTS = {name: ("check box", name) for name in LAMPS}
COMPONENTS.update({
    "Display": ("text", "Display :"),
    "Com1 TX": ("text", "Com1 TX :"),
    "Com2 TX": ("text", "Com2 TX :"),
    "Internal port TX": ("text", "Int. port TX :"),
    "Com1 RX": ("text", "Com1 RX :"),
    "Com2 RX": ("text", "Com2 RX :"),
    "Internal port RX": ("text", "Int. port RX :"),
    "Send to Com1": ("push button", None),
    "Send to Com2": ("push button", None),
    "Send to internal port": ("push button", None),
    "Reactivate keyboard": ("push button", None),
    "About": ("push button", None),
    "Input 1": ("check box", None),
    "Input 2": ("check box", None),
    "Input 3": ("check box", None),
    "Input 4": ("check box", None),
})
# The visible captions stay as they are.
CAPTIONS = {"Com1 RX :", "Com2 RX :", "Int. port RX :", "Online", "Output 1", "Output 2",
            "Output 3", "Output 4", "Relay 1", "Relay 2", "Digital IO", "Display :", "Com1 TX :",
            "Com2 TX :", "Int. port TX :"}


def check_tree(frame):
    check("window role", frame.getRoleName(), "frame")
    found = {}
    labels = set()
    for child in frame:
        role, name = child.getRoleName(), child.name
        if role == "label":
            labels.add(name)
            continue
        if not name:
            failures.append(f"a {role} without a name")
            continue
        if name in found:
            failures.append(f"two components named {name!r}")
        found[name] = child
    check("captions", labels, CAPTIONS)
    check("named components", set(found), set(COMPONENTS))
    for name, (role, label) in COMPONENTS.items():
        if name not in found:
            continue
        obj = found[name]
        check(f"role of {name}", obj.getRoleName(), role)
        labelled_by = [r.getTarget(i).name for r in obj.getRelationSet()
                       if r.getRelationType() == pyatspi.RELATION_LABELLED_BY
                       for i in range(r.getNTargets())]
        if label is not None:
            check(f"label of {name}", labelled_by, [label])
        if name not in ("Online",) and role != "check box" and not obj.description:
            failures.append(f"{name} has no description")
    for name in LAMPS:
        lamp = found.get(name)
        if lamp is None:
            continue
        s = states(lamp)
        if "read only" not in s or "focusable" in s or "enabled" not in s:
            failures.append(f"lamp {name} states {sorted(s)}: expected read only, enabled, not focusable")
        if lamp.description not in ("on", "off", "not reported yet"):
            failures.append(f"lamp {name} description {lamp.description!r}")
    for name in ("Display", "Com1 TX", "Com2 TX", "Internal port TX"):
        if name in found:
            s = states(found[name])
            if "read only" not in s or "editable" in s or "multi line" not in s or "enabled" not in s:
                failures.append(f"{name} states {sorted(s)}: expected read-only, enabled, multi-line text")
    for name in ("Com1 RX", "Com2 RX", "Internal port RX"):
        if name in found and "editable" not in states(found[name]):
            failures.append(f"{name} is not editable")
    return found


def lamp_is(lamp, on):
    s = states(lamp)
    return ("checked" in s) == on and "indeterminate" not in s and \
        fresh(lamp).description == ("on" if on else "off")


def display_lines(display):
    return text_of(display).split("\n")


def start(**env_changes):
    runtime = tempfile.mkdtemp(prefix="a11y-runtime-")
    atexit.register(shutil.rmtree, runtime, ignore_errors=True)
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
               XDG_RUNTIME_DIR=runtime, **env_changes)
    return subprocess.Popen([emulator], env=env)


def window_of(program):
    """The program's window on the accessibility bus."""
    def application():
        if program.poll() is not None:
            raise Failed(f"the program ended with {program.returncode}")
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.get_process_id() == program.pid and app.childCount:
                return app
        return None

    return wait_for("the program on the accessibility bus", application)[0]


def run_unreported():
    program = start(LD_LIBRARY_PATH=standin_dir, STANDIN_STATUS="0xFF")
    try:
        frame = window_of(program)
        lamps = [c for c in frame if c.name in LAMPS and c.getRoleName() == "check box"]
        check("lamps over the stand-in", sorted(c.name for c in lamps), sorted(LAMPS))
        # Let the panel refresh a while: it must still not have painted them.
        time.sleep(0.5)
        for lamp in lamps:
            s = states(lamp)
            if "indeterminate" not in s or "checked" in s or \
                    fresh(lamp).description != "not reported yet":
                failures.append(f"unpainted lamp {lamp.name}: {sorted(s)}, "
                                f"{fresh(lamp).description!r}")
    finally:
        program.terminate()
        program.wait(timeout=10)


def run():
    pyatspi.Registry.registerEventListener(
        on_event, "object:state-changed:checked", "object:property-change:accessible-description",
        "object:text-changed:insert", "object:text-caret-moved")
    program = start()
    try:
        frame = window_of(program)
        if not frame.name.startswith("Tavrik Terminal Emulator v"):
            failures.append(f"window name {frame.name!r}")
        found = check_tree(frame)
        if set(found) != set(COMPONENTS):
            return
        lamps = {name: found[name] for name in LAMPS}
        display, com1_log = found["Display"], found["Com1 TX"]

        # Online after a second; outputs and relays off.
        wait_for("the Online lamp on", lambda: lamp_is(lamps["Online"], True))
        wait_for("the Online lamp's checked event",
                 lambda: seen("object:state-changed:checked", "Online", detail1=1))
        for name in LAMPS[1:]:
            if not lamp_is(lamps[name], False):
                failures.append(f"{name} once online: {sorted(states(lamps[name]))}, "
                                f"{fresh(lamps[name]).description!r}")
        check("display line 0 once online", display_lines(display)[0], "Tavrik T4 Terminal  ")

        # F1 toggles Output 1: its state, its description and both events follow.
        window = wait_for("the window", lambda: xdotool("search", "--pid", str(program.pid),
                                                        "--name", "^Tavrik").split())[0]
        wait_for("the window to take the keyboard",
                 lambda: subprocess.run(["xdotool", "getwindowfocus"], capture_output=True,
                                        text=True).stdout.strip() == window)
        xdotool("key", "F1")
        wait_for("Output 1 on after F1", lambda: lamp_is(lamps["Output 1"], True))
        wait_for("Output 1's checked event", lambda: seen("object:state-changed:checked",
                                                          "Output 1", detail1=1))
        wait_for("Output 1's description event",
                 lambda: seen("object:property-change:accessible-description", "Output 1"))
        check("Output 2 after F1", lamp_is(lamps["Output 2"], False), True)
        if seen("object:state-changed:checked", "Output 2"):
            failures.append("Output 2 announced a change it did not have")

        # Typed text shows on the input line with the caret behind it (line 3, column 5:
        # 3 x 21 + 5, lines being 20 characters and a line end).
        xdotool("type", "--delay", "30", "hello")
        wait_for("hello on the display's input line",
                 lambda: display_lines(display)[3].replace("#", " ").startswith("hello"))
        wait_for("the caret behind hello", lambda: caret_of(display) == 3 * 21 + 5)
        wait_for("a caret event at 68", lambda: seen("object:text-caret-moved", "Display",
                                                     detail1=68))

        # Enter sends the line on Com1: the log's text has it, line by line, and said so.
        xdotool("key", "Return")
        wait_for("hello in the Com1 log", lambda: text_of(com1_log) == "hello\r\n")
        line = fresh(com1_log).queryText().getTextAtOffset(2, pyatspi.TEXT_BOUNDARY_LINE_START)
        check("the Com1 log's line at offset 2", tuple(line), ("hello\r\n", 0, 7))
        wait_for("the Com1 log's insert event",
                 lambda: seen("object:text-changed:insert", "Com1 TX", detail1=0,
                              data="hello\r\n"))
        wait_for("the input line cleared", lambda: caret_of(display) == 3 * 21)

        # A host command typed into Com1 RX and sent with its button, both through AT-SPI.
        def send(command, answer_lines):
            field = found["Com1 RX"]
            if not fresh(field).queryEditableText().setTextContents(command):
                raise Failed(f"Com1 RX did not take {command!r}")
            wait_for(f"{command!r} in Com1 RX", lambda: text_of(field) == command)
            fresh(found["Send to Com1"]).queryAction().doAction(0)
            wait_for(f"the answer to {command!r}",
                     lambda: text_of(com1_log).count("\r\n") >= answer_lines)
            check(f"answer to {command!r}", text_of(com1_log).split("\r\n")[answer_lines - 1],
                  "OK")

        send("CURSOR 1 5", 2)
        wait_for("the caret at row 1, column 5", lambda: caret_of(display) == 21 + 5)
        wait_for("a caret event at 26", lambda: seen("object:text-caret-moved", "Display",
                                                     detail1=26))
        send("TEXT 0 0 Žluťoučký", 3)
        wait_for("the display's line 0 rewritten",
                 lambda: display_lines(display)[0] == "Žluťoučký Terminal  ")
        wait_for("the display's insert event for the new text",
                 lambda: any("Žluťoučký" in str(data)
                             for _, data in seen("object:text-changed:insert", "Display")))
        wait_for("the log's insert event for the answer",
                 lambda: seen("object:text-changed:insert", "Com1 TX", detail1=11,
                              data="OK\r\n"))
        send("OUT 3 ON", 4)
        wait_for("Output 3 on after OUT 3 ON", lambda: lamp_is(lamps["Output 3"], True))
        check("Output 1 still on", lamp_is(lamps["Output 1"], True), True)
    finally:
        program.terminate()
        program.wait(timeout=10)


try:
    run()
    run_unreported()
except (Failed, GLib.Error, subprocess.SubprocessError, OSError) as e:
    failures.append(str(e))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all accessibility checks passed")
