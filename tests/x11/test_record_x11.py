#!/usr/bin/env python3
"""Sessions at the panel recorded as scenarios (--record-scenario) and replayed by emulator-run.

The whole program with the real library on a bare X server: real X key events and clicks
(xdotool), real clients on the port links (pyserial on the pseudo-terminals). Each recording
replays and passes, ten times in a row in virtual time and once in real time; against an
application changed by one answer it fails at the step that shows the change, and the report
names that step's line.

    test_record_x11.py <emulator> <emulator-run> <examples folder> <case>

Cases: builtin, t4, dataentry, weighing (a session with that application), typing_at_start
(keys typed while the terminal comes online), killed (a session ended by SIGKILL), full_disk (a
file system that fills up during the session), bad_file (a FILE that cannot be written or is
there already).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panelkeys import click, wait_for, xdotool  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "schema"))
from schemas import recording_problem  # noqa: E402

emulator, runner, examples, case = sys.argv[1:5]
APPS = os.path.join(examples, "apps")
IN3 = (96 + 20, 80 + 8)
EDIT1, OK1 = (72 + 50, 176 + 10), (488 + 30, 174 + 12)
EDIT2, OK2 = (72 + 50, 208 + 10), (488 + 30, 206 + 12)
REPLAYS = 10

folder = tempfile.mkdtemp(prefix="record-x11-")
runtime = os.path.join(folder, "runtime")
os.mkdir(runtime, 0o700)
ENV = dict(os.environ, XDG_RUNTIME_DIR=runtime)
panels = []


def fail(message):
    raise SystemExit(f"FAIL: {message}")


class Panel:
    """The emulator recording a session into folder/session.yaml."""

    def __init__(self, app=None, scenario=None, extra=()):
        self.scenario = scenario or os.path.join(folder, "session.yaml")
        # No control link: only the panel and the hosts act on the terminal in a session.
        args = [emulator, "--record-scenario", self.scenario, "--control", "none", *extra]
        if app:
            args += ["--app", app]
        self.process = subprocess.Popen(args, env=ENV, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        panels.append(self)
        self.lines = [self.process.stdout.readline().rstrip("\n") for _ in range(3)]
        if not all(self.lines):
            fail(f"no start lines: {self.lines} {self.process.stderr.read()}")
        window = wait_for("the window", lambda: xdotool(
            "search", "--name", "^Tavrik Terminal Emulator", check=False).split(), 30)[0]
        wait_for("the window to take the keyboard",
                 lambda: xdotool("getwindowfocus", check=False).strip() == window, 30)

    def port(self, number):
        path = re.search(r"\(linked as (.*)\)", self.lines[number]).group(1)
        return serial.Serial(path, 115200, timeout=10)

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        status = self.process.wait(timeout=30)
        stderr = self.process.stderr.read()
        if sig == signal.SIGTERM and (status != 0 or stderr.strip()):
            fail(f"exit status {status} on SIGTERM, stderr: {stderr!r}")
        return status


def keys(*names):
    xdotool("key", "--delay", "150", *names)


def type_text(text):
    xdotool("type", "--delay", "120", text)


def host(port, text, answer=None):
    """A host line on a port; waits for the terminal's answer line when one is given."""
    port.write(text.encode("cp1250") + b"\r\n")
    if answer is not None:
        line = port.read_until(b"\r\n")
        if line != answer.encode("cp1250") + b"\r\n":
            fail(f"host line {text!r}: answered {line!r}, expected {answer!r}")


def field(edit, ok, text):
    click(*edit)
    type_text(text)
    click(*ok)


# The sessions --------------------------------------------------------------------------------

def built_in_session(panel):
    """Typing, a host command, a relay pulse (a timer), an input, device text, function keys."""
    with panel.port(0) as com1:
        time.sleep(2.0)  # the start-up second: the Online lamp
        type_text("hello 12:30")
        keys("Return")
        if com1.read_until(b"\r\n") != b"hello 12:30\r\n":
            fail("the typed line did not reach the host")
        host(com1, "OUT 2 ON", "OK")
        host(com1, "RELAY 2 300", "OK")
        time.sleep(1.5)  # the pulse's timer ends it
        click(*IN3)
        if com1.read_until(b"\r\n") != b"IN 3 ON\r\n":
            fail("the ticked input was not reported")
        field(EDIT2, OK2, "12.5 kg")
        keys("F1")
        time.sleep(1.2)
        keys("Up", "Escape")
        host(com1, "TEXT 2 0 Žluťoučký: #1", "OK")
        time.sleep(0.5)


def dataentry_session(panel):
    """The menu, fields edited with numbers typed, a record refused, then sent on Com1."""
    with panel.port(0) as com1:
        time.sleep(1.0)
        keys("Down", "Down", "Down", "Return")
        keys("Up", "Up", "Up", "Return")
        type_text("ANNA")
        keys("Return", "Down", "Return")
        type_text("B-17")
        keys("Return", "Down", "Return")
        type_text("25x0")
        keys("Return", "Down", "Return")
        if com1.read_until(b"\r\n") != b"REC operator=ANNA;batch=B-17;quantity=250\r\n":
            fail("the record did not reach the host")
        click(*IN3)
        host(com1, "HELLO?")  # this application answers the host nothing
        time.sleep(2.0)
        keys("Up")


def weighing_session(panel):
    """Scale readings on Com2, tare, a limit from the host, a ticket, the scale's watchdog."""
    with panel.port(0) as com1, panel.port(1) as com2:
        time.sleep(1.0)
        host(com2, "12.5 kg")
        time.sleep(0.3)
        keys("F2")
        host(com2, "20.0 kg")
        host(com1, "LIMIT 5", "OK LIMIT 5.0 kg")
        time.sleep(0.3)
        keys("F1")
        if not com1.read_until(b"\r\n").startswith(b"TICKET 1 "):
            fail("no ticket on Com1")
        click(*IN3)
        time.sleep(4.5)  # no reading for 3 s: the watchdog's timer fires
        host(com1, "LIMIT?", "LIMIT 5.0 kg")
        time.sleep(0.5)


SESSIONS = {
    "builtin": (None, built_in_session),
    "t4": ("t4.lua", built_in_session),
    "dataentry": ("dataentry.lua", dataentry_session),
    "weighing": ("weighing.lua", weighing_session),
}

# One answer of each application changed, and the text the step that shows it expects.
CHANGES = {
    "t4.lua": ('local OK = "OK"', 'local OK = "OK."', '{equals: "OK"}'),
    "dataentry.lua": ('" SENT"', '" DONE"', '"RECORD 1 SENT"'),
    "weighing.lua": ('show(0, "TARED")', 'show(0, "TARE SET")', '"TARED"'),
}


def replay(scenario, *options, times=1, app=None):
    args = [runner, *options]
    if app:
        args += ["--app", app]
    run = subprocess.run([*args, *[scenario] * times], env=ENV, capture_output=True, text=True,
                         timeout=600)
    return run.returncode, run.stdout, run.stderr


def check_replays(scenario):
    # As an editor would see it: valid against the schema its first line names.
    if problem := recording_problem(scenario):
        fail(f"the recording against its schema: {problem}\n{open(scenario).read()}")
    status, out, err = replay(scenario, "--virtual-time", times=REPLAYS)
    passed = out.count("PASS ")
    if status != 0 or passed != REPLAYS:
        fail(f"virtual time: status {status}, {passed} of {REPLAYS} passed:\n{out}{err}\n"
             f"{open(scenario).read()}")
    status, out, err = replay(scenario, "--real-time")
    if status != 0 or "PASS " not in out:
        fail(f"real time: status {status}:\n{out}{err}\n{open(scenario).read()}")


def check_changed(scenario, app_copy, app_name, replay_app=None):
    original, changed, shown = CHANGES[app_name]
    if replay_app:
        status, out, err = replay(scenario, "--virtual-time", app=replay_app)
        if status != 0:
            fail(f"unchanged {app_name} in place of the recorded application: {out}{err}")
    with open(app_copy, encoding="utf-8") as f:
        source = f.read()
    if original not in source:
        fail(f"{app_name} no longer has {original!r}")
    with open(app_copy, "w", encoding="utf-8") as f:
        f.write(source.replace(original, changed, 1))
    lines = open(scenario, encoding="utf-8").read().split("\n")
    step_line = next((i + 1 for i, line in enumerate(lines)
                      if line.startswith("- expect:") and shown in line), None)
    if step_line is None:
        fail(f"no step expects {shown}:\n" + "\n".join(lines))
    status, out, err = replay(scenario, "--virtual-time", app=replay_app)
    if status != 1 or f"FAIL {scenario}:{step_line}:" not in out:
        fail(f"changed {app_name}: status {status}, expected a failure at line {step_line}:\n"
             f"{out}{err}")


def check_steps(scenario):
    """What the session must have become: its parts, each in the form the runner reads."""
    text = open(scenario, encoding="utf-8").read()
    for needed in ("\nclock: ", "\nsteps:\n", "- wait: ", "- expect: {", ": from the host on ",
                   "- inputs: [3]", "- expect:  # ", "\n    name: the end of the session\n"):
        if needed not in text:
            fail(f"no {needed!r} in the recording:\n{text}")
    return text


def record(case_name):
    app_name, session = SESSIONS[case_name]
    app = None
    if app_name:
        # A copy, so that the changed application can take its place after the recording.
        app = os.path.join(folder, app_name)
        shutil.copy(os.path.join(APPS, app_name), app)
    panel = Panel(app)
    session(panel)
    panel.stop()
    text = check_steps(panel.scenario)
    if case_name in ("builtin", "t4"):
        # The typed time is expected as typed; the clock line's, which the terminal made up,
        # by pattern. The keys' traces are left out.
        for needed in ('- type: "hello 12:30"', "- key: Enter", "- key: F1", "- key: Up",
                       '- send: {port: com2, text: "12.5 kg"}', "matches: ",
                       'com1: {equals: "hello 12:30"}'):
            if needed not in text:
                fail(f"no {needed!r} in the recording:\n{text}")
        if "KEY " in text.split("\nsteps:\n")[1]:
            fail(f"key traces expected in the recording:\n{text}")
    check_replays(panel.scenario)
    if app_name in CHANGES:
        check_changed(panel.scenario, app, app_name)
    elif not app_name:
        # The built-in application cannot be changed; its rewrite in Lua, changed, can play
        # the recording in its place (a scenario without app: takes --app).
        changed = os.path.join(folder, "t4-changed.lua")
        shutil.copy(os.path.join(APPS, "t4.lua"), changed)
        check_changed(panel.scenario, changed, "t4.lua", replay_app=changed)


def typing_at_start():
    """Keys typed at once, while the terminal comes online: the keys before it are ignored in
    the session and must be in the replay, so the typing is cut where the terminal went
    online, and the recording replays."""
    panel = Panel()
    type_text("abcdefghijklmnopqrst")
    time.sleep(1.5)
    panel.stop()
    text = check_start_steps(panel.scenario)
    typed = re.findall(r'^- type: "([a-z]+)"', text, re.M)
    if "".join(typed) != "abcdefghijklmnopqrst" or len(typed) < 2:
        fail(f"typing not cut where the terminal went online: {typed}\n{text}")
    check_replays(panel.scenario)


def check_start_steps(scenario):
    text = open(scenario, encoding="utf-8").read()
    if "\n    name: the end of the session\n" not in text:
        fail(f"no final expectation:\n{text}")
    return text


def killed():
    panel = Panel()
    with panel.port(0) as com1:
        time.sleep(2.0)
        type_text("abc")
        keys("Return")
        if com1.read_until(b"\r\n") != b"abc\r\n":
            fail("the typed line did not reach the host")
        host(com1, "OUT 1 ON", "OK")
        time.sleep(1.5)  # the answer is written after a quiet second
        panel.stop(signal.SIGKILL)
    text = open(panel.scenario, encoding="utf-8").read()
    if not text.endswith("\n") or "the end of the session" in text:
        fail(f"a killed session's file:\n{text}")
    for needed in ('- type: "abc"', "- key: Enter", '{equals: "OK"}'):
        if needed not in text:
            fail(f"no {needed!r} in the killed session's file:\n{text}")
    check_replays(panel.scenario)


def full_disk():
    """The recording on a file system of 16 KiB that fills up while host lines come: the file
    ends with its last whole step and plays; the notice gives the system's reason. The file
    system is a tmpfs in a mount namespace of the emulator's own (unshare), whose file is
    copied out when the program has ended."""
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        print("SKIP full_disk: no mount namespace here (unshare -rm)")
        return
    small = os.path.join(folder, "small")
    os.mkdir(small)
    kept = os.path.join(folder, "kept.yaml")
    script = ('mount -t tmpfs -o size=16k none "$1" || exit 3; '
              '"$2" --record-scenario "$1/session.yaml" --control none & pid=$!; '
              'echo "PID $pid"; trap \'kill -TERM $pid\' TERM; wait $pid; wait $pid; '
              'status=$?; cp "$1/session.yaml" "$3"; exit $status')
    process = subprocess.Popen(["unshare", "-rm", "sh", "-c", script, "sh", small, emulator, kept],
                               env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        pid = int(process.stdout.readline().split()[1])
        lines = [process.stdout.readline().rstrip("\n") for _ in range(3)]
        com1_path = re.search(r"\(linked as (.*)\)", lines[0]).group(1)
        wait_for("the window", lambda: xdotool(
            "search", "--name", "^Tavrik Terminal Emulator", check=False).split(), 30)
        time.sleep(1.5)
        with serial.Serial(com1_path, 115200, timeout=10) as com1:
            for i in range(12):
                # A command the terminal refuses, with a long text: a big send step each.
                com1.write(f"NOTE {i} ".encode() + b"x" * 2000 + b"\r\n")
                com1.read_until(b"\r\n")
                time.sleep(0.2)
        os.kill(pid, signal.SIGTERM)
        status = process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    stderr = process.stderr.read()
    notice = ("emulator: the scenario recording stopped: cannot write: No space left on device "
              "(the file ends with its last whole step)")
    if status != 0 or notice not in stderr:
        fail(f"full disk: status {status}, stderr {stderr!r}")
    text = open(kept, encoding="utf-8").read()
    if not text.endswith("\n") or "the end of the session" in text or os.path.getsize(kept) > 16384:
        fail(f"full disk: the file kept ({os.path.getsize(kept)} bytes):\n{text[-500:]}")
    run = subprocess.run([runner, "--check", kept], env=ENV, capture_output=True, text=True,
                         timeout=60)
    if run.returncode != 0:
        fail(f"full disk: the file kept does not pass the check: {run.stdout}{run.stderr}")
    check_replays(kept)


def refused(args, message):
    run = subprocess.run([emulator, *args], env=ENV, capture_output=True, text=True, timeout=30)
    if run.returncode != 2 or message not in run.stderr:
        fail(f"{args}: status {run.returncode}, stderr {run.stderr!r}")


def bad_file():
    """A FILE that cannot be written, or that is there already, stops the start with status 2,
    as --record does; --force replaces a regular file, never what a link points to."""
    planted = os.path.join(folder, "planted.yaml")
    target = os.path.join(folder, "target")
    open(target, "w").close()
    os.symlink(target, planted)
    for path, reason in ((os.path.join(folder, "missing", "s.yaml"), "No such file"),
                         (planted, "symbolic link"), (folder, "")):
        run = subprocess.run([emulator, "--record-scenario", path], env=ENV, capture_output=True,
                             text=True, timeout=30)
        if run.returncode != 2 or "--record-scenario: cannot write" not in run.stderr or \
                reason not in run.stderr:
            fail(f"{path}: status {run.returncode}, stderr {run.stderr!r}")
    for args, message in ((["--record-scenario", ""], "--record-scenario: empty file name"),
                          (["--record-scenario", os.path.join(folder, "a.yaml"),
                            "--record-scenario", os.path.join(folder, "b.yaml")],
                           "--record-scenario given more than once")):
        run = subprocess.run([emulator, *args], env=ENV, capture_output=True, text=True,
                             timeout=30)
        if run.returncode != 2 or message not in run.stderr:
            fail(f"{args}: status {run.returncode}, stderr {run.stderr!r}")
    if os.path.getsize(target) != 0:
        fail("the planted link was followed")
    existing = os.path.join(folder, "existing.yaml")
    with open(existing, "w") as f:
        f.write("name: mine\n")
    refused(["--record-scenario", existing],
            f"--record-scenario: cannot write {existing}: already exists (--force replaces it)")
    refused(["--record-scenario", planted, "--force"], "is a symbolic link")
    if open(existing).read() != "name: mine\n" or os.path.getsize(target) != 0:
        fail("a refused --record-scenario changed a file")
    for option in ("--force", "--record-key-traces"):
        refused([option], f"{option} is given without --record-scenario")
    # A folder every user may write to, not sticky: another user could swap the file.
    open_folder = os.path.join(folder, "open")
    os.mkdir(open_folder)
    os.chmod(open_folder, 0o777)
    refused(["--record-scenario", os.path.join(open_folder, "s.yaml")],
            "its folder: other users may write to it (and it is not sticky)")
    # --force in a sticky shared folder where another user planted the file beforehand: the
    # recording is a new file of ours, the planted one is never written to.
    if os.geteuid() == 0:
        shared = os.path.join(folder, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        theirs = os.path.join(shared, "session.yaml")
        with open(theirs, "w") as f:
            f.write("theirs")
        os.chmod(theirs, 0o666)
        os.chown(theirs, 65534, 65534)
        refused(["--record-scenario", theirs], "already exists")
        panel = Panel(scenario=theirs, extra=["--force"])
        panel.stop()
        info = os.stat(theirs)
        if info.st_uid != 0 or "name: " not in open(theirs).read():
            fail(f"--force in a shared folder: owner {info.st_uid}:\n{open(theirs).read()}")
    run = subprocess.run([emulator, "--help"], capture_output=True, text=True, timeout=30)
    if "--record-scenario <FILE>" not in run.stdout:
        fail("--help does not list --record-scenario")


try:
    if case in SESSIONS:
        record(case)
    elif case == "killed":
        killed()
    elif case == "typing_at_start":
        typing_at_start()
    elif case == "full_disk":
        full_disk()
    elif case == "bad_file":
        bad_file()
    else:
        fail(f"unknown case {case}")
    print(f"PASS {case}")
finally:
    for panel in panels:
        if panel.process.poll() is None:
            panel.process.kill()
            panel.process.wait()
    shutil.rmtree(folder, ignore_errors=True)
