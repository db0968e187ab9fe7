#!/usr/bin/env python3
"""emulator-run as a whole program: exit statuses, the printed failure report, the JUnit file
read back with an XML parser, links and recording in scenario runs, --serve with a pyserial
client on a pseudo-terminal link and a clean stop on SIGTERM.

    cli_test.py <emulator-run> <folder of the stand-in libemul.so>
"""
import atexit
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

import serial

runner, standin_dir = sys.argv[1:3]
work = pathlib.Path(tempfile.mkdtemp(prefix="runner-cli-"))
atexit.register(shutil.rmtree, work, ignore_errors=True)
runtime = work / "xdg"
runtime.mkdir(mode=0o700)
base_env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
base_env["XDG_RUNTIME_DIR"] = str(runtime)
standin_env = dict(base_env, LD_LIBRARY_PATH=standin_dir)
failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}:\n  got      {got!r}\n  expected {expected!r}")


def scenario(name, text):
    path = work / name
    path.write_text(text)
    return str(path)


def run(*args, env=None, timeout=60):
    return subprocess.run([runner, *args], capture_output=True, text=True,
                          env=env or base_env, timeout=timeout)


passing = scenario("passing.yaml", "steps:\n  - expect: {lamp: {online: on}, within: 3s}\n")
failing = scenario("failing.yaml", "name: Lamp check\nsteps:\n"
                   "  - type: hi\n"
                   "  - expect: {lamp: {out1: on}, display: {line: 0, equals: hi},"
                   " within: 100ms}\n")
slow = scenario("slow.yaml", "timeout: 200ms\nsteps:\n  - wait: 5s\n")
invalid = scenario("invalid.yaml", "steps:\n  - typo: a\n")

# Exit statuses, over the real library.
for name, args, status in [
    ("all pass", [passing], 0),
    ("an expectation fails", [passing, failing], 1),
    ("a scenario runs out of time", [slow], 1),
    ("an invalid file, nothing runs", [passing, invalid], 2),
    ("a missing file", [str(work / "missing.yaml")], 2),
    ("no scenario", [], 2),
    ("an unknown option", ["--fast", passing], 2),
    ("--serve with a file", ["--serve", passing], 2),
    ("a bad link", ["--com1", "carrier-pigeon", passing], 2),
    ("a JUnit file that cannot be written", ["--junit", str(work / "no" / "such.xml"), passing], 2),
]:
    check(f"exit status, {name}", run(*args).returncode, status)

version = run("--version")
check("--version", (version.returncode, version.stdout.splitlines()[:2]),
      (0, [version.stdout.splitlines()[0], "library 1.0"]))
if not re.fullmatch(r"emulator-run \d+\.\d+\.\d+\.\d+", version.stdout.splitlines()[0]):
    failures.append(f"--version: {version.stdout!r}")
usage = run("--help")
for option in ("--junit <FILE>", "--serve", "--com1 <LINK>", "--record <DIR>", "SCENARIO.yaml"):
    if option not in usage.stdout:
        failures.append(f"--help lacks {option}: {usage.stdout}")

invalid_run = run(passing, invalid)
check("invalid file on stderr", invalid_run.stderr,
      f"{invalid}:2:5: unknown step 'typo' (steps: type, key, send, inputs, wait, expect)\n")
check("invalid file: nothing on stdout", invalid_run.stdout, "")

# The failing scenario's report, over the stand-in: a terminal with Online and the cursor on
# and nothing else, so every line of the report is known.
report = run(failing, env=dict(standin_env, STANDIN_STATUS="0x03"))
check("failing report exit status", report.returncode, 1)
check("failing report", report.stdout, f"""\
Time: real (the library has no clock extension)
FAIL {failing}:4: Lamp check: did not hold within 100ms
  step 2 of 2, line 4: {{expect: {{lamp: {{out1: on}}, display: {{line: 0, equals: hi}}, within: 100ms}}}}
  expected: display line 0 equals "hi"
  seen:     ""
  expected: lamp out1 on
  seen:     off
  display:
    |                    |
    |                    |
    |                    |
    |                    |
  cursor:   row 0, column 0, shown
  lamps:    online on, out1 off, out2 off, out3 off, out4 off, relay1 off, relay2 off
  com1: no lines
  com2: no lines
  int: no lines
1 scenario: 0 passed, 1 failed
""")

# The JUnit file, read back with an XML parser.
junit = work / "report.xml"
result = run(passing, failing, "--junit", str(junit))
check("junit run exit status", result.returncode, 1)
root = ET.parse(junit).getroot()
check("junit root", root.tag, "testsuites")
suites = root.findall("testsuite")
check("junit suites", len(suites), 1)
suite = suites[0]
check("junit counts", {k: suite.get(k) for k in ("tests", "failures", "errors", "skipped")},
      {"tests": "2", "failures": "1", "errors": "0", "skipped": "0"})
cases = suite.findall("testcase")
check("junit case names", [c.get("name") for c in cases], ["passing.yaml", "Lamp check"])
check("junit case files", [c.get("file") for c in cases], [passing, failing])
check("junit passing case has no outcome element", list(cases[0]), [])
failure = cases[1].find("failure")
check("junit failure message", failure.get("message") if failure is not None else None,
      f"FAIL {failing}:4: Lamp check: did not hold within 100ms")
text = failure.text if failure is not None else ""
for part in ("expected: lamp out1 on", "seen:     off", "lamps:    online off", "KEY 104 IGNORED"):
    if part not in text:
        failures.append(f"junit failure text lacks {part!r}:\n{text}")
if not all(float(c.get("time")) >= 0 for c in cases) or float(cases[1].get("time")) < 0.1:
    failures.append(f"junit times: {[c.get('time') for c in cases]}")

# An invalid file: an error case for it, the others skipped.
result = run(passing, invalid, "--junit", str(junit))
suite = ET.parse(junit).getroot().find("testsuite")
check("junit, invalid file", [(c.get("name"), [e.tag for e in c]) for c in suite.findall("testcase")],
      [("passing.yaml", ["skipped"]), ("invalid.yaml", ["error"])])
check("junit, invalid file's message", suite.find("testcase/error").text,
      f"{invalid}:2:5: unknown step 'typo' (steps: type, key, send, inputs, wait, expect)")

# Control characters from the library stay valid XML.
control = scenario("control.yaml", "name: \"bell \\a here\"\nsteps:\n"
                   "  - expect: {port: {com1: {equals: x}}, within: 50ms}\n")
stand = dict(standin_env)
result = run(control, "--junit", str(junit), env=stand)
check("junit with a control character: exit status", result.returncode, 1)
case = ET.parse(junit).getroot().find("testsuite/testcase")
check("junit with a control character: name", case.get("name"), "bell \ufffd here")

# A scenario run with a link and a recording: send steps are recorded as received, the
# terminal's answers as transmitted.
record = work / "record"
sends = scenario("sends.yaml", "steps:\n"
                 "  - expect: {lamp: {online: on}, within: 3s}\n"
                 "  - send: {port: com1, text: OUT 2 ON}\n"
                 "  - expect: {port: {com1: {equals: OK}}}\n")
result = run("--com1", "pty", "--record", str(record), sends)
check("recorded run exit status", result.returncode, 0)
com1_log = (record / "com1.log").read_text() if (record / "com1.log").exists() else ""
check("recording of com1", re.findall(r"^\S+ ([<>]) (.*)$", com1_log, re.M),
      [(">", "OUT 2 ON"), ("<", "OK")])
check("scenario run removes its link", sorted(p.name for p in (runtime / "tavrik-terminal").glob("*"))
      if (runtime / "tavrik-terminal").exists() else [], [])

# --serve: a pyserial client on the pseudo-terminal link, then SIGTERM.
serve = subprocess.Popen([runner, "--serve", "--com1", "pty", "--com2", "none"], env=base_env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
try:
    lines = [serve.stdout.readline() for _ in range(4)]
    check("--serve prints its links", [re.sub(r"/dev/pts/\d+", "/dev/pts/N", l) for l in lines], [
        f"Com1: /dev/pts/N (linked as {runtime}/tavrik-terminal/com1)\n",
        "Com2: no link\n",
        "Int. port: no link\n",
        "Serving; stop with Ctrl+C or SIGTERM.\n",
    ])
    link = runtime / "tavrik-terminal" / "com1"
    with serial.Serial(str(link), 115200, timeout=0.2) as port:
        answer = b""
        # "ERR busy" while the terminal starts.
        deadline = time.monotonic() + 30
        while b"OK VERSION 1.0\r\n" not in answer and time.monotonic() < deadline:
            port.write(b"VERSION?\r\n")
            answer += port.read(64)
        check("pyserial gets the answer", b"OK VERSION 1.0\r\n" in answer, True)
        port.write(b"SEND COM2 hi\r\n")
        got = b""
        deadline = time.monotonic() + 10
        while b"OK\r\n" not in got and time.monotonic() < deadline:
            got += port.read(16)
        check("pyserial: a second command answered", got, b"OK\r\n")
    serve.send_signal(signal.SIGTERM)
    check("--serve stops on SIGTERM with status 0", serve.wait(timeout=30), 0)
    check("--serve removes its link", link.exists() or link.is_symlink(), False)
finally:
    if serve.poll() is None:
        serve.kill()
        serve.wait()

# SIGTERM in a scenario run: the scenario is reported as interrupted, the rest skipped.
long_run = subprocess.Popen([runner, "--real-time",
                             scenario("long.yaml", "steps:\n  - wait: 60s\n"), passing,
                             "--junit", str(junit)], env=base_env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
time.sleep(1)
long_run.send_signal(signal.SIGTERM)
stdout, _ = long_run.communicate(timeout=30)
check("interrupted run exit status", long_run.returncode, 1)
if "long.yaml:2: long.yaml: interrupted" not in stdout or "interrupted\n" not in stdout:
    failures.append(f"interrupted run output:\n{stdout}")
suite = ET.parse(junit).getroot().find("testsuite")
check("interrupted run in junit", [[e.tag for e in c] for c in suite.findall("testcase")],
      [["failure"], ["skipped"]])

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all emulator-run checks passed")
