#!/usr/bin/env python3
"""emulator-run as a whole program: exit statuses, the printed failure report, the JUnit file
read back with an XML parser, links and recording in scenario runs, --serve with a pyserial
client on a pseudo-terminal link and a clean stop on SIGTERM.

    test_cli.py <emulator-run> <folder of the stand-in libemul.so>
"""
import atexit
import os
import pathlib
import re
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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


class Lines:
    """A running program's stdout, a line at a time with a time limit, so that a line that
    never comes fails the check instead of hanging the test."""

    def __init__(self, process):
        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(process.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line)
        self.queue.put("")

    def next(self, seconds=30):
        try:
            return self.queue.get(timeout=seconds)
        except queue.Empty:
            return None

    def rest(self, seconds=60):
        lines = []
        while (line := self.next(seconds)):
            lines.append(line)
        return "".join(lines)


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
fifo = work / "fifo.yaml"
os.mkfifo(fifo)

# Exit statuses, over the real library.
for name, args, status in [
    ("all pass", [passing], 0),
    ("an expectation fails", [passing, failing], 1),
    ("a scenario runs out of time", [slow], 1),
    ("an invalid file, nothing runs", [passing, invalid], 2),
    ("a missing file", [str(work / "missing.yaml")], 2),
    ("a FIFO, which would wait for a writer", [str(fifo)], 2),
    ("/dev/zero, which never ends", ["/dev/zero"], 2),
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

# --junit never writes through a planted link, nor waits on a FIFO.
target = work / "target.txt"
target.write_text("keep")
planted = work / "planted.xml"
planted.symlink_to(target)
for name, path in [("a link", planted), ("a FIFO", fifo)]:
    refused = run("--junit", str(path), passing)
    check(f"--junit {name}: status and message", (refused.returncode, refused.stderr),
          (2, f'emulator-run: --junit: cannot write "{path}": '
              f'{"is a symbolic link" if path == planted else "is not a regular file"}\n'))
check("--junit through a link: target kept", target.read_text(), "keep")
planted.unlink()
target.unlink()

special = run(passing, str(fifo), "/dev/zero")
check("special files on stderr", special.stderr,
      f"{fifo}: cannot read: is a FIFO, not a regular file\n"
      "/dev/zero: cannot read: is a device, not a regular file\n")

# A scenario's name is printed with its control characters escaped.
named = run(scenario("named.yaml", "name: \"a\\e[2Jb\\x9b\"\nsteps: []\n"))
check("escaped name", (named.returncode, [l.split(": ", 1)[1] for l in named.stdout.splitlines()
                                          if l.startswith("PASS ")]),
      (0, ["a\\x1b[2Jb\\x9b (0 steps, 1 ticks, 0.00 s)"]))

invalid_run = run(passing, invalid)
check("invalid file on stderr", invalid_run.stderr,
      f"{invalid}:2:5: unknown step 'typo' (steps: type, key, send, inputs, wait, expect, line)\n")
check("invalid file: nothing on stdout", invalid_run.stdout, "")

# The failing scenario's report, over the stand-in: a terminal with Online and the cursor on
# and nothing else, so every line of the report is known.
report = run(failing, env=dict(standin_env, STANDIN_STATUS="0x03"))
check("failing report exit status", report.returncode, 1)
check("failing report", report.stdout, f"""\
Time: real (the library has no clock extension)
Com1: no link
Com2: no link
Int. port: no link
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
      f"{invalid}:2:5: unknown step 'typo' (steps: type, key, send, inputs, wait, expect, line)")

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

# The links are printed before the first scenario plays: a host program reads its TCP port and
# talks to the terminal while the scenario runs.
host_answer = scenario("host-answer.yaml", "steps:\n"
                       "  - expect: {port: {com1: {equals: OK VERSION 1.0}}, within: 20s}\n")
played = subprocess.Popen([runner, "--com1", "tcp:0", "--com2", "tcp:0", host_answer],
                          env=base_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
try:
    played_lines = Lines(played)
    lines = [played_lines.next() for _ in range(4)][1:]
    check("scenario run prints its links first",
          [re.sub(r":\d+\n$", ":PORT\n", line or "") for line in lines],
          ["Com1: TCP 127.0.0.1:PORT\n", "Com2: TCP 127.0.0.1:PORT\n", "Int. port: no link\n"])
    tcp_port = re.search(r":(\d+)$", (lines[0] or "").strip())
    if tcp_port:
        with socket.create_connection(("127.0.0.1", int(tcp_port.group(1))), timeout=10) as host:
            host.settimeout(0.2)
            answer = b""
            deadline = time.monotonic() + 15
            while b"OK VERSION" not in answer and time.monotonic() < deadline:
                host.sendall(b"VERSION?\r\n")
                try:
                    answer += host.recv(64)
                except socket.timeout:
                    pass
    stdout = played_lines.rest()
    played.wait(timeout=60)
    check("scenario answered through its printed link",
          (played.returncode, [line.split()[0] for line in stdout.splitlines()
                               if line.startswith(("PASS", "FAIL"))]), (0, ["PASS"]))
finally:
    if played.poll() is None:
        played.kill()
        played.wait()

# --serve: a pyserial client on the pseudo-terminal link, then SIGTERM.
serve = subprocess.Popen([runner, "--serve", "--com1", "pty", "--com2", "none"], env=base_env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
try:
    serve_lines = Lines(serve)
    lines = [serve_lines.next() for _ in range(6)]
    check("--serve prints its links, then Ready",
          [re.sub(r"/dev/pts/\d+", "/dev/pts/N", line or "") for line in lines], [
        f"Com1: /dev/pts/N (linked as {runtime}/tavrik-terminal/com1)\n",
        "Com2: no link\n",
        "Int. port: no link\n",
        f"Control: unix:{runtime}/tavrik-terminal/control\n",
        "Serving; stop with Ctrl+C or SIGTERM.\n",
        "Ready\n",
    ])
    link = runtime / "tavrik-terminal" / "com1"
    with serial.Serial(str(link), 115200, timeout=5) as port:
        # Once Ready, the first command is answered: no "ERR busy" of the start-up second.
        port.write(b"VERSION?\r\n")
        check("pyserial: the first command after Ready", port.read_until(b"\r\n"),
              b"OK VERSION 1.0\r\n")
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

# --exit-with-parent: the server stops, as on SIGTERM (its link removed), once the process
# that started it ends; not while that process lives on, even when the thread that started
# the server has ended (the parent-death signal comes then too).
PARENT = """
import os, subprocess, sys, threading, time
linger, arguments = float(sys.argv[1]), sys.argv[3:]
box = {}
start = lambda: box.setdefault("server", subprocess.Popen(arguments, stdout=subprocess.PIPE,
                                                          text=True))
if sys.argv[2] == "thread":
    thread = threading.Thread(target=start)
    thread.start()
    thread.join()
else:
    start()
server = box["server"]
ready = any(line == "Ready\\n" for line in server.stdout)
print(server.pid, "ready" if ready else "never ready", flush=True)
time.sleep(linger)
os._exit(0)
"""


def process_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


for how, linger in [("started by the main thread", 0.0), ("started by a thread that ended", 3.0)]:
    link = runtime / "tavrik-terminal" / "com1"
    parent = subprocess.Popen([sys.executable, "-c", PARENT, str(linger),
                               "thread" if "thread" in how else "main",
                               runner, "--serve", "--exit-with-parent", "--com1", "pty"],
                              env=base_env, stdout=subprocess.PIPE, text=True)
    server_pid = None
    try:
        pid, _, readiness = (Lines(parent).next() or "").strip().partition(" ")
        server_pid = int(pid) if pid.isdigit() else None
        check(f"--exit-with-parent, {how}: server started", (server_pid is not None, readiness),
              (True, "ready"))
        if server_pid and linger:
            time.sleep(linger / 2)
            check(f"--exit-with-parent, {how}: runs while its parent lives",
                  process_ended(server_pid), False)
        parent.wait(timeout=30)
        deadline = time.monotonic() + 10
        while server_pid and not process_ended(server_pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(f"--exit-with-parent, {how}: stops after its parent",
              bool(server_pid) and process_ended(server_pid), True)
        check(f"--exit-with-parent, {how}: stops cleanly (link removed)",
              link.exists() or link.is_symlink(), False)
    finally:
        if server_pid and not process_ended(server_pid):
            os.kill(server_pid, signal.SIGKILL)
        if parent.poll() is None:
            parent.kill()
            parent.wait()
check("--exit-with-parent without --serve", run("--exit-with-parent", passing).returncode, 2)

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
