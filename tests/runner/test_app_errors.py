#!/usr/bin/env python3
"""An application error, as both programs meet it over the real library: the window program
and emulator-run (playing scenarios and --serve) print "PROGRAM: application error: MESSAGE"
on stderr; a scenario fails at once with the message as its headline, whether it expects
something, nothing, or the application fails on its last key.

    test_app_errors.py <emulator> <emulator-run>
"""
import os
import pathlib
import selectors
import signal
import subprocess
import sys
import tempfile
import time

window, runner = sys.argv[1:3]
work = pathlib.Path(tempfile.mkdtemp(prefix="app-error-"))
env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "EMUL_APP")}
env.update(XDG_RUNTIME_DIR=str(work), QT_QPA_PLATFORM="offscreen")
failures = []


def write(name, text):
    path = work / name
    path.write_text(text)
    return str(path)


broken = write("broken.lua", "function on_start()\n  terminal.display.write(0, 0, 'x'\nend\n")
load_message = "broken.lua:3: ')' expected (to close '(' at line 2) near 'end'"
on_key = write("onkey.lua", "function on_start() terminal.online(true) end\n"
               "function on_key(code) error('no key ' .. code) end\n")
key_message = "onkey.lua:2: no key 97"
# An error in a helper names the helper's line, then where it was called from.
helper = write("helper.lua", "local function show(row, text)\n"
               "  terminal.display.write(row, 0, text)\n"
               "end\n"
               "local function report(n)\n"
               "  show(n, 'x')\n"
               "end\n"
               "function on_start()\n"
               "  report(7)\n"
               "end\n")
helper_message = ("helper.lua:2: terminal.display.write: row 7 not in 0-3 "
                  "(called from helper.lua:5 in report, helper.lua:8)")
# A character code page 1250 lacks is shown as itself, as the trace cannot carry it.
lacking = write("lacking.lua", "function on_start() terminal.send('com1', 'ok \\u{2713}') end\n")
lacking_message = ("lacking.lua:1: terminal.send: text has '\u2713' (U+2713), which code page "
                   "1250 does not have")
# A backslash is escaped on stderr as in the report.
backslash = write("backslash.lua", "function on_start() error('C:\\\\temp\\\\x41\\1') end\n")
backslash_message = "backslash.lua:1: C:\\\\temp\\\\x41\\x01"


def application_error_line(arguments, deadline_seconds=20):
    """Starts a program that runs until stopped; its first stderr line that reports an
    application error (other lines, such as the platform's warnings, are passed over), then
    stops it."""
    process = subprocess.Popen(arguments, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        chooser = selectors.DefaultSelector()
        chooser.register(process.stderr, selectors.EVENT_READ)
        deadline = time.monotonic() + deadline_seconds
        seen = b""
        while chooser.select(timeout=max(0, deadline - time.monotonic())):
            data = os.read(process.stderr.fileno(), 4096)
            if not data:
                break
            seen += data
            for line in seen.decode(errors="replace").splitlines(keepends=True):
                if "application error" in line and line.endswith("\n"):
                    return line.rstrip("\n")
        return None
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# Programs that run until stopped: the error is printed as it happens.
for name, arguments, expected in [
    ("the window", [window, "--app", broken, "--com1", "none", "--com2", "none", "--int", "none"],
     "emulator: application error: " + load_message),
    ("--serve", [runner, "--serve", "--app", broken],
     "emulator-run: application error: " + load_message),
    ("the window, a character code page 1250 lacks",
     [window, "--app", lacking, "--com1", "none", "--com2", "none", "--int", "none"],
     "emulator: application error: " + lacking_message),
    ("the window, a backslash",
     [window, "--app", backslash, "--com1", "none", "--com2", "none", "--int", "none"],
     "emulator: application error: " + backslash_message),
]:
    got = application_error_line(arguments)
    if got != expected:
        failures.append(f"{name}: stderr line\n  got      {got!r}\n  expected {expected!r}")

# Scenario runs: the running scenario fails at once, the message as its headline.
typing = write("typing.yaml", "steps:\n  - type: a\n")
waiting = write("waiting.yaml", "steps:\n  - expect: {lamp: {out1: on}, within: 30s}\n")
for name, app, file, headline_message in [
    ("a scenario without expectations", broken, typing, load_message),
    ("a scenario waiting for an expectation", broken, waiting, load_message),
    ("an application failing on the last key", on_key, typing, key_message),
    ("an error in a helper", helper, typing, helper_message),
    ("a character code page 1250 lacks", lacking, typing, lacking_message),
    ("a backslash", backslash, typing, backslash_message),
]:
    start = time.monotonic()
    run = subprocess.run([runner, "--app", app, file], env=env, capture_output=True, text=True,
                         timeout=60)
    seconds = time.monotonic() - start
    step_line = 2
    headline = f"FAIL {file}:{step_line}: {os.path.basename(file)}: application error: " \
               f"{headline_message}"
    if run.returncode != 1:
        failures.append(f"{name}: exit status {run.returncode}, not 1\n{run.stdout}{run.stderr}")
    if headline not in run.stdout.splitlines():
        failures.append(f"{name}: no headline {headline!r} in\n{run.stdout}")
    if run.stderr != f"emulator-run: application error: {headline_message}\n":
        failures.append(f"{name}: stderr {run.stderr!r}")
    # At once: well before the expectation's 30 seconds.
    if seconds > 15:
        failures.append(f"{name}: took {seconds:.1f} s")

for failure in failures:
    print("FAIL", failure)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
