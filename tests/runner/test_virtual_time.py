#!/usr/bin/env python3
"""emulator-run in virtual time, as a whole program over the real library: long waits and
Lua timers pass in little wall time, the wall clock starts at the scenario's clock, two runs
give the same bytes, and a library without the clock extension runs in real time.

    test_virtual_time.py <emulator-run> <folder of the stand-in libemul.so> <examples/scenarios>
"""
import atexit
import filecmp
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from xml.etree import ElementTree

runner, standin_dir, examples = sys.argv[1:4]
work = pathlib.Path(tempfile.mkdtemp(prefix="runner-vtime-"))
atexit.register(shutil.rmtree, work, ignore_errors=True)
runtime = work / "xdg"
runtime.mkdir(mode=0o700)
base_env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "TZ")}
base_env["XDG_RUNTIME_DIR"] = str(runtime)
standin_env = dict(base_env, LD_LIBRARY_PATH=standin_dir)
failures = []
VIRTUAL = "Time: virtual (1 ms per tick; time zone UTC)\n"


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}:\n  got      {got!r}\n  expected {expected!r}")


def write(name, text):
    path = work / name
    path.write_text(text)
    return str(path)


def run(*args, env=None, timeout=120):
    return subprocess.run([runner, *args], capture_output=True, text=True,
                          env=env or base_env, timeout=timeout)


# A minute's wait and a Lua timer of 30 s: os.date and os.clock follow virtual time, and the
# wall clock starts at the scenario's clock, in local time whatever the time zone.
write("timer.lua", 'terminal.after(30000, function()\n'
                   '  print("TIMER " .. os.date("%Y-%m-%dT%H:%M:%S") ..'
                   ' string.format(" %.3f", os.clock()))\nend)\n')
timer = write("timer.yaml", "clock: 2030-06-15T22:59:45\ntimeout: 91s\napp: timer.lua\nsteps:\n"
              "  - expect: {port: {int: {equals: TIMER 2030-06-15T23:00:15 30.000}}, within: 31s}\n"
              "  - wait: 60s\n")
for zone in (None, "EST5", "<+0530>-5:30"):
    env = dict(base_env, TZ=zone) if zone else base_env
    started = time.monotonic()
    result = run("--no-idle-skip", timer, env=env)
    seconds = time.monotonic() - started
    first = VIRTUAL if zone is None else VIRTUAL.replace("UTC", zone)
    check(f"timer scenario, TZ={zone}", (result.returncode, result.stdout),
          (0, first + "Com1: no link\nCom2: no link\nInt. port: no link\n"
                      f"PASS {timer}: timer.yaml (2 steps, 90000 ticks, 90.00 s)\n"
                      "1 scenario: 1 passed, 0 failed\n"))
    # Skipping the ticks in which nothing is due: the same run in a hundredth of the calls
    # (the application's file is looked at once a second, so about one a second).
    skipped = run(timer, env=env)
    calls = re.search(r"\(2 steps, (\d+) ticks, 90\.00 s\)", skipped.stdout)
    check(f"timer scenario skipping idle ticks, TZ={zone}",
          (skipped.returncode, re.sub(r"\d+ ticks", "N ticks", skipped.stdout)),
          (0, re.sub(r"\d+ ticks", "N ticks", result.stdout)))
    if not calls or int(calls.group(1)) * 100 > 90000:
        failures.append(f"timer scenario skipping idle ticks, TZ={zone}: {skipped.stdout}")
    # 90 s of terminal time; real time would take all of it.
    if seconds > 10:
        failures.append(f"timer scenario took {seconds:.1f} s of wall time, TZ={zone}")
    print(f"timer scenario, TZ={zone}: 90 s virtual in {seconds:.2f} s wall")

# The built-in application's clock line: the scenario's clock, or 2026-01-01T08:00:00, one
# second on when the start-up ends, and still half a second later (before 1970 in UTC too,
# where the moments of a second are negative).
for clock, line in [("clock: 2031-05-17T09:30:00\n", "2031-05-17  09:30:01"),
                    ("", "2026-01-01  08:00:01"),
                    ("clock: 1969-12-31T23:59:58\n", "1969-12-31  23:59:59")]:
    shown = f"{{display: {{line: 1, equals: \"{line}\"}}"
    path = write("clockline.yaml", clock + "steps:\n"
                 f"  - expect: {shown}, within: 1001ms}}\n  - wait: 500ms\n"
                 f"  - expect: {shown}, within: 1ms}}\n")
    for zone in (None, "EST5"):
        env = dict(base_env, TZ=zone) if zone else base_env
        result = run(path, env=env)
        check(f"clock line {line}, TZ={zone}", result.returncode, 0)

# os.time and os.date on the first tick after a clock of 23:59:59 in 1969 (UTC): 999 ms
# before 1970, which is still that second, not the next.
write("before1970.lua", 'terminal.after(1, function()\n'
                        '  print(os.date("%Y-%m-%dT%H:%M:%S") .. " " .. os.time())\nend)\n')
path = write("before1970.yaml", "clock: 1969-12-31T23:59:59\napp: before1970.lua\nsteps:\n"
             "  - expect: {port: {int: {equals: 1969-12-31T23:59:59 -1}}}\n")
result = run(path)
if result.returncode != 0:
    failures.append(f"os.date and os.time before 1970:\n{result.stdout}{result.stderr}")

# Two runs of the examples with a recording and a JUnit report give the same bytes.
outputs = []
for n in (1, 2):
    record = work / f"record{n}"
    junit = work / f"junit{n}.xml"
    result = run("--record", str(record), "--junit", str(junit),
                 *sorted(str(p) for p in pathlib.Path(examples).glob("*.yaml")))
    check(f"examples run {n} exit status", result.returncode, 0)
    outputs.append(result.stdout)
check("examples: the same stdout twice", outputs[0], outputs[1])
check("examples: stdout starts with the time", outputs[0].startswith(VIRTUAL), True)
check("examples: the same JUnit twice",
      (work / "junit1.xml").read_bytes() == (work / "junit2.xml").read_bytes(), True)
match, mismatch, errors = filecmp.cmpfiles(work / "record1", work / "record2",
                                           ["com1.log", "com2.log", "int.log"], shallow=False)
check("examples: the same recordings twice", (mismatch, errors), ([], []))
stamps = re.findall(r"^(\S+) ", (work / "record1" / "int.log").read_text(), re.M)
check("recording stamps are virtual, from the default clock, in UTC",
      bool(stamps) and all(re.fullmatch(r"2026-01-01T08:0\d:\d\d\.\d{3}\+00:00", s) for s in stamps),
      True)

# The examples, skipping the ticks in which nothing is due (the default) and calling the
# library every millisecond (--no-idle-skip), with the built-in application and with its
# rewrite in Lua: the same results, reports, JUnit files and recordings; only the PASS lines'
# ticks (the library calls) differ, fewer with the skip.
examples_args = sorted(str(p) for p in pathlib.Path(examples).glob("*.yaml"))
t4 = str(pathlib.Path(examples).parent / "apps" / "t4.lua")
for app in ([], ["--app", t4]):
    runs = {}
    for skip in ("skip", "no-skip"):
        record = work / f"record-{skip}-{len(app)}"
        junit = work / f"junit-{skip}-{len(app)}.xml"
        result = run(*(["--no-idle-skip"] if skip == "no-skip" else []), *app,
                     "--record", str(record), "--junit", str(junit), *examples_args)
        ticks = [int(t) for t in re.findall(r"^PASS .* (\d+) ticks, ", result.stdout, re.M)]
        runs[skip] = (result.returncode, re.sub(r" \d+ ticks, ", " N ticks, ", result.stdout),
                      junit.read_bytes(),
                      {log: (record / log).read_bytes() for log in ("com1.log", "com2.log",
                                                                    "int.log")},
                      ticks)
    what = f"examples{' with t4.lua' if app else ''}"
    check(f"{what}: exit status", runs["skip"][0], 0)
    check(f"{what}: the same stdout but for the ticks", runs["skip"][1], runs["no-skip"][1])
    check(f"{what}: the same JUnit file", runs["skip"][2] == runs["no-skip"][2], True)
    for log in ("com1.log", "com2.log", "int.log"):
        check(f"{what}: the same {log}", runs["skip"][3][log] == runs["no-skip"][3][log], True)
    check(f"{what}: a PASS line per file", len(runs["skip"][4]), len(examples_args))
    check(f"{what}: no more calls skipping, in any file",
          [s <= n for s, n in zip(runs["skip"][4], runs["no-skip"][4])],
          [True] * len(runs["no-skip"][4]))
    check(f"{what}: fewer calls skipping, in all", sum(runs["skip"][4]) < sum(runs["no-skip"][4]),
          True)

# The first line says which time the run used.
passing = write("passing.yaml", "steps:\n  - expect: {lamp: {online: on}, within: 3s}\n")
for what, args, first in [
    ("default", [passing], VIRTUAL),
    ("--virtual-time", ["--virtual-time", passing], VIRTUAL),
    ("--real-time", ["--real-time", passing], "Time: real (--real-time)\n"),
    ("a port link", ["--com1", "pty", passing],
     "Time: real (port links follow the machine's clock)\n"),
]:
    result = run(*args)
    check(f"first line, {what}", (result.returncode, result.stdout.splitlines(True)[:1]),
          (0, [first]))

# clock: is used only in virtual time: in real time one notice names the file and the line,
# however often the file is given; a file without it gets none.
clocked = write("clocked.yaml", "name: clocked\nclock: 2026-03-02T07:59:50\n"
                "steps:\n  - expect: {lamp: {online: on}, within: 3s}\n")
notice = (f"emulator-run: {clocked}:2: clock: has no effect in real time (the display shows "
          "the machine's date and time)\n")
for what, args, stderr in [
    ("virtual time", [clocked], ""),
    ("--real-time", ["--real-time", clocked, passing, clocked], notice),
    ("a port link", ["--com1", "pty", clocked], notice),
    ("--real-time, no clock", ["--real-time", passing], ""),
]:
    result = run(*args)
    check(f"clock: notice, {what}", (result.returncode, result.stderr), (0, stderr))

# A library without the extension: real time, with one notice; --virtual-time is refused.
result = run(passing, env=dict(standin_env, STANDIN_STATUS="0x01"))
check("stand-in: real time", (result.returncode, result.stdout.splitlines(True)[:1], result.stderr),
      (0, ["Time: real (the library has no clock extension)\n"],
       "emulator-run: the library has no clock extension (EmulSetClock); playing in real time\n"))
result = run("--virtual-time", passing, env=standin_env)
check("stand-in: --virtual-time", (result.returncode, result.stdout, result.stderr),
      (2, "", "emulator-run: --virtual-time: the library has no clock extension (EmulSetClock)\n"))

# Options that cannot hold together, and bad durations.
for what, args, message in [
    ("both times", ["--virtual-time", "--real-time", passing],
     "--virtual-time and --real-time exclude each other"),
    ("virtual with a link", ["--virtual-time", "--int", "pty", passing],
     "--virtual-time: a port link runs in real time"),
    ("virtual with --serve", ["--virtual-time", "--serve"],
     "--virtual-time: --serve runs in real time"),
    ("guard of 0s", ["--max-real-time", "0s", passing],
     "--max-real-time: expected a duration such as 600s or 1500ms, found \"0s\""),
    ("guard with an unknown unit", ["--max-real-time", "10min", passing],
     "--max-real-time: expected a duration such as 600s or 1500ms, found \"10min\""),
]:
    result = run(*args)
    check(f"option error, {what}", (result.returncode, result.stderr),
          (2, f"emulator-run: {message}\n"))

# A scenario that would run for a day of virtual time ends at the real-time guard.
# A day's wait, played tick by tick (--no-idle-skip: skipping the idle ticks it would pass in
# a fraction of a second) stands for a terminal that keeps every tick busy.
endless = write("endless.yaml", "timeout: 86400s\nsteps:\n  - wait: 86000s\n")
started = time.monotonic()
result = run("--no-idle-skip", "--max-real-time", "1500ms", endless)
seconds = time.monotonic() - started
check("guard: exit status", result.returncode, 1)
if not re.search(r"^FAIL .*endless.yaml:3: endless.yaml: made no progress: still running after "
                 r"1.5s of real time \(--max-real-time\) at \d+(\.\d+)?m?s of virtual time$",
                 result.stdout, re.M):
    failures.append(f"guard report:\n{result.stdout}")
if seconds > 30:
    failures.append(f"the guard of 1.5 s took {seconds:.1f} s")

# An application slow in every tick (a timer that takes about 15 ms of its call's 100 every
# millisecond) holds off neither the guard nor SIGTERM: the player looks after every tick, so
# each ends the run within a tick of its moment. (Looking once per 1,024 ticks, as it did, the
# first look came after some 15 s.) The deadlines are far beyond what either takes.
write("slow.lua", "terminal.every(1, function() for i = 1, 6000000 do end end)\n")
slow = write("slow.yaml", "app: slow.lua\ntimeout: 86400s\nsteps:\n  - wait: 86000s\n")
started = time.monotonic()
result = run("--max-real-time", "1s", slow)
seconds = time.monotonic() - started
if not re.search(r"^FAIL .*slow.yaml:4: slow.yaml: made no progress: still running after 1s of "
                 r"real time \(--max-real-time\)", result.stdout, re.M):
    failures.append(f"slow application, guard report:\n{result.stdout}{result.stderr}")
if seconds > 6:
    failures.append(f"slow application: the guard of 1 s took {seconds:.1f} s")
slow_run = subprocess.Popen([runner, slow], env=base_env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
time.sleep(1.5)
stopped = time.monotonic()
slow_run.send_signal(signal.SIGTERM)
try:
    stdout, _ = slow_run.communicate(timeout=60)
except subprocess.TimeoutExpired:
    slow_run.kill()
    stdout, _ = slow_run.communicate()
seconds = time.monotonic() - stopped
check("slow application, SIGTERM: interrupted",
      (slow_run.returncode, bool(re.search(r"slow.yaml:4: slow.yaml: interrupted$", stdout, re.M))),
      (1, True))
if seconds > 3:
    failures.append(f"slow application: SIGTERM took {seconds:.1f} s to end the run")

# --shard K/N: the shares of the files, sorted by path, are disjoint and together all of them,
# whatever order the files are given in.
all_files = sorted(str(p) for p in pathlib.Path(examples).glob("*.yaml"))
for count in (1, 3, len(all_files) + 2):
    shares = []
    for index in range(1, count + 1):
        for order in (all_files, all_files[::-1]):
            result = run("--shard", f"{index}/{count}", *order)
            check(f"--shard {index}/{count} exit status", result.returncode, 0)
            played = re.findall(r"^PASS (\S+):", result.stdout, re.M)
            if order is all_files:
                shares.append(played)
            else:
                check(f"--shard {index}/{count}, files given in reverse", played, shares[-1])
    check(f"{count} shares together, in order", sorted(f for share in shares for f in share),
          all_files)
    check(f"{count} shares are disjoint", sum(len(share) for share in shares), len(all_files))
    check(f"{count} shares differ by one file at most",
          max(map(len, shares)) - min(map(len, shares)) <= 1, True)
for bad in ("0/3", "4/3", "1/0", "1/10001", "1", "a/b", "-1/3", "1/3/5", ""):
    result = run("--shard", bad, passing)
    check(f"--shard {bad!r}", (result.returncode, result.stderr),
          (2, f"emulator-run: --shard: expected K/N with 1 <= K <= N <= 10000, found \"{bad}\"\n"))

# -j N: the same stdout and JUnit file as one by one, failures and an application included.
failing = write("failing.yaml", "steps:\n  - type: x\n  - expect: {lamp: {out1: on}, within: 100ms}\n")
mixed = all_files[:3] + [failing, timer] + all_files[3:] + [failing]
reference = None
for jobs in ("1", "2", "3"):
    junit = work / f"jobs-{jobs}.xml"
    result = run("-j", jobs, "--junit", str(junit), *mixed)
    got = (result.returncode, result.stdout, junit.read_bytes())
    if reference is None:
        reference = got
        check("-j 1: exit status", result.returncode, 1)
    else:
        check(f"-j {jobs}: the same status, stdout and JUnit as -j 1", got, reference)
# More processes than files: one worker a file, the same result as one by one.
few = [all_files[0], failing]
few_reference = None
for jobs in ("1", "3"):
    junit = work / f"few-jobs-{jobs}.xml"
    result = run("-j", jobs, "--junit", str(junit), *few)
    got = (result.returncode, result.stdout, junit.read_bytes() if junit.exists() else None)
    if few_reference is None:
        few_reference = got
        check("two files, -j 1: exit status", result.returncode, 1)
    else:
        check(f"two files, -j {jobs}: the same status, stdout and JUnit as -j 1", got,
              few_reference)
        check(f"two files, -j {jobs}: stderr", result.stderr, "")
for what, args, message in [
    ("-j 0", ["-j", "0"], "-j: expected a number of processes from 1 to 256, found \"0\""),
    ("-j 257", ["-j", "257"], "-j: expected a number of processes from 1 to 256, found \"257\""),
    ("-j x", ["-j", "x"], "-j: expected a number of processes from 1 to 256, found \"x\""),
    ("-j with a link", ["-j", "2", "--com1", "pty"],
     "-j: a port has one link, which one process holds"),
    ("-j with --record", ["-j", "2", "--record", str(work / "r")],
     "-j: one recording needs one process; drop --record or -j"),
]:
    result = run(*args, passing)
    check(f"option error, {what}", (result.returncode, result.stderr), (2, f"emulator-run: {message}\n"))

# A worker plays one file after another: each on a freshly started terminal, also after a file
# that failed in the same worker. "dirty" leaves out1 on, Input 2 on and text on the input line,
# then waits until the real-time guard ends it; "fresh" expects the start-up, out1 off and no
# input on. With -j 2 each worker plays a dirty file, then a fresh one.
dirty = write("dirty.yaml", "timeout: 86400s\nsteps:\n  - expect: {lamp: {online: on}, within: 3s}\n"
              "  - key: F1\n  - inputs: [2]\n  - type: abc\n"
              "  - expect: {lamp: {out1: on}, display: {line: 3, equals: abc}}\n"
              "  - wait: 86000s\n")
fresh = write("fresh.yaml", "steps:\n"
              "  - expect: {display: {line: 3, equals: Starting...}, lamp: {online: off, out1: off}}\n"
              "  - expect: {lamp: {online: on}, display: {line: 3, equals: \"\"}, within: 3s}\n"
              "  - send: {port: com1, text: \"INPUTS?\"}\n"
              "  - expect: {port: {com1: {equals: OK INPUTS 0000}}}\n")
guard_line = (r"^FAIL .*dirty.yaml:8: dirty.yaml: made no progress: still running after 1.5s of "
              r"real time \(--max-real-time\) at \d+(\.\d+)?m?s of virtual time$")
fresh_pass = None
for jobs in ("1", "2"):
    result = run("-j", jobs, "--no-idle-skip", "--max-real-time", "1500ms", dirty, dirty, fresh,
                 fresh)
    check(f"dirty, then fresh, -j {jobs}: exit status", result.returncode, 1)
    check(f"dirty, then fresh, -j {jobs}: guard reports",
          len(re.findall(guard_line, result.stdout, re.M)), 2)
    passes = re.findall(r"^PASS .*$", result.stdout, re.M)
    check(f"dirty, then fresh, -j {jobs}: the fresh files pass", len(passes), 2)
    check(f"dirty, then fresh, -j {jobs}: summary",
          result.stdout.endswith("4 scenarios: 2 passed, 2 failed\n"), True)
    if fresh_pass is None:
        fresh_pass = passes
    else:
        check(f"dirty, then fresh, -j {jobs}: the same passes as -j 1", passes, fresh_pass)


def children(pid):
    """The processes whose parent is pid."""
    found = set()
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            found.add(int(stat.parent.name))
    return found


# Workers killed in the middle of their files fail only those files: a new worker, with a fresh
# library, plays the file left, and the run ends by itself.
endless_a = write("endless-a.yaml", "timeout: 86400s\nsteps:\n  - wait: 86000s\n")
endless_b = write("endless-b.yaml", "timeout: 86400s\nsteps:\n  - wait: 86000s\n")
junit = work / "killed.xml"
killed_run = subprocess.Popen([runner, "-j", "2", "--no-idle-skip", "--junit", str(junit),
                               endless_a, endless_b, fresh],
                              env=base_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
end = time.monotonic() + 60
workers = set()
while len(workers) < 2 and time.monotonic() < end and killed_run.poll() is None:
    workers = children(killed_run.pid)
    time.sleep(0.02)
check("killed workers: two workers seen", len(workers), 2)
for pid in workers:
    os.kill(pid, signal.SIGKILL)
try:
    stdout, _ = killed_run.communicate(timeout=60)
except subprocess.TimeoutExpired:
    killed_run.kill()
    stdout, _ = killed_run.communicate()
    failures.append(f"killed workers: the run did not end by itself:\n{stdout}")
check("killed workers: exit status", killed_run.returncode, 1)
killed = "the worker process ended without a result (it crashed or was killed)"
check("killed workers: reports", stdout.splitlines()[4:],
      [f"FAIL {endless_a}: {killed}", f"FAIL {endless_b}: {killed}",
       *fresh_pass[:1], "3 scenarios: 1 passed, 2 failed"])
# A file whose worker was killed failed (it is no invalid file): two failures, no error.
suite = ElementTree.parse(junit).find("testsuite") if junit.exists() else None
check("killed workers: JUnit counts",
      None if suite is None else (suite.get("failures"), suite.get("errors")), ("2", "0"))
check("killed workers: JUnit failures",
      None if suite is None else
      [(case.get("name"), [(e.tag, e.get("message")) for e in case])
       for case in suite.iter("testcase") if len(case)],
      [(name, [("failure", f"FAIL {file}: {killed}")])
       for name, file in (("endless-a.yaml", endless_a), ("endless-b.yaml", endless_b))])

# A worker stuck in a library call (the stand-in never returns from one send) is killed once
# the file's time (its timeout in real time) and a margin of 10 s have passed; the other files
# pass and the run ends by itself.
hang = write("hang.yaml", "timeout: 1s\nsteps:\n  - send: {port: com1, text: HANG}\n  - wait: 500ms\n")
short = write("short.yaml", "steps:\n  - wait: 200ms\n")
stuck_run = subprocess.Popen([runner, "-j", "2", short, hang, short, short],
                             env=dict(standin_env, STANDIN_HANG_ON="HANG"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
try:
    stdout, _ = stuck_run.communicate(timeout=90)
except subprocess.TimeoutExpired:
    for pid in children(stuck_run.pid):
        os.kill(pid, signal.SIGKILL)
    stuck_run.kill()
    stdout, _ = stuck_run.communicate()
    failures.append(f"stuck worker: the run did not end by itself:\n{stdout}")
check("stuck worker: exit status", stuck_run.returncode, 1)
passed_short = f"PASS {short}: short.yaml (1 steps, N ticks, T s)"
check("stuck worker: reports",
      [re.sub(r"\(1 steps, \d+ ticks, [0-9.]+ s\)", "(1 steps, N ticks, T s)", line)
       for line in stdout.splitlines()[4:]],
      [passed_short, f"FAIL {hang}: the worker process ended without a result (no answer within "
                     "11s of real time; the worker was killed)",
       passed_short, passed_short, "4 scenarios: 3 passed, 1 failed"])

class Output:
    """What a running program writes on one of its pipes, read on a thread of its own: to wait,
    with a time limit, for a line that says something has happened (the stand-in's word that
    it is stuck), and to take it all once the program has ended."""

    def __init__(self, stream):
        self.lines = []
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()

    def wait_for(self, text, seconds=60):
        with self.changed:
            return self.changed.wait_for(lambda: any(text in line for line in self.lines),
                                         seconds)

    def text(self):
        self.thread.join(30)
        with self.changed:
            return "".join(self.lines)


def ended(process, what, seconds=30):
    """Waits for process to end; one still running then is killed and named in failures."""
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        failures.append(f"{what}: did not end within {seconds} s")


STUCK = "standin: stuck in DataSendToPort"

# A worker stuck in a library call when the run is stopped: its file is reported as
# interrupted, and the run ends without waiting for the stuck worker's 11 s.
hung_env = dict(standin_env, STANDIN_HANG_ON="HANG")
stopped_run = subprocess.Popen([runner, "-j", "2", hang, endless], env=hung_env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
stopped_stdout = Output(stopped_run.stdout)
check("stuck worker at SIGTERM: stuck", Output(stopped_run.stderr).wait_for(STUCK), True)
stopped_run.send_signal(signal.SIGTERM)
ended(stopped_run, "stuck worker at SIGTERM")
check("stuck worker at SIGTERM: exit status", stopped_run.returncode, 1)
check("stuck worker at SIGTERM: its report",
      [line for line in stopped_stdout.text().splitlines() if line.startswith(f"FAIL {hang}")],
      [f"FAIL {hang}: interrupted; the worker process ended without a result (exit status 1)"])

# No worker outlives the program that started it. Killed (as a cancelled or out-of-memory CI
# job is), its workers die with it on Linux, by the kernel's parent-death signal: one in a
# long file and one stuck in a library call. This process takes them in meanwhile (a child
# subreaper), so it reads how they ended.
if sys.platform.startswith("linux"):
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    try:
        orphans_run = subprocess.Popen([runner, "-j", "2", endless, hang], env=hung_env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True)
        check("orphaned workers: one stuck", Output(orphans_run.stderr).wait_for(STUCK), True)
        workers = children(orphans_run.pid)
        orphans_run.kill()
        orphans_run.wait()
        ends = {}
        end = time.monotonic() + 30
        while len(ends) < len(workers) and time.monotonic() < end:
            for pid in workers - ends.keys():
                done, status = os.waitpid(pid, os.WNOHANG)
                if done == pid:
                    ends[pid] = status
            time.sleep(0.02)
        for pid in workers - ends.keys():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        check("orphaned workers: two seen", len(workers), 2)
        check("orphaned workers: killed with the program",
              [os.WIFSIGNALED(status) and os.WTERMSIG(status) for status in ends.values()],
              [signal.SIGKILL] * len(workers))
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)

# Where the kernel does not end them (other systems, or a parent that lives on), a worker
# whose input ends while it plays ends its file as interrupted and answers (also a file it has
# not started yet); one stuck in a library call exits without an answer after its grace.
for what, env, file, answers in [
        ("a long file", base_env, endless, [f"FAIL {endless}:3: endless.yaml: interrupted"]),
        ("stuck in a library call", hung_env, hang, [])]:
    requests, requests_end = os.pipe()
    # Tick by tick, so that the long file plays on (--no-idle-skip).
    worker = subprocess.Popen([runner, "--worker", "--no-idle-skip"], env=env, stdin=requests,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    os.close(requests)
    worker_stdout, worker_stderr = Output(worker.stdout), Output(worker.stderr)
    os.write(requests_end, json.dumps({"file": file}).encode() + b"\n")
    if not answers:
        check(f"input ended, {what}: stuck", worker_stderr.wait_for(STUCK), True)
    os.close(requests_end)
    ended(worker, f"input ended, {what}")
    check(f"input ended, {what}: exit status", worker.returncode, 1)
    check(f"input ended, {what}: answers",
          [json.loads(line)["message"] for line in worker_stdout.text().splitlines()
           if line.startswith("{")],
          answers)
    check(f"input ended, {what}: notice of the exit",
          "did not end within its grace" in worker_stderr.text(), not answers)

# A worker's request line is bounded (64 KiB); a longer one names no file.
for size, answered in [(65535, True), (65536, True), (65537, False)]:
    request = json.dumps({"file": passing})
    request += " " * (size - len(request))
    result = subprocess.run([runner, "--worker"], input=request + "\n", capture_output=True,
                            text=True, env=base_env, timeout=60)
    got = [json.loads(line)["kind"] for line in result.stdout.splitlines() if line.startswith("{")]
    check(f"worker request of {size} bytes",
          (result.returncode, got, "a request that names no file" in result.stderr),
          (0, [0], False) if answered else (2, [], True))

# SIGTERM ends a scenario in virtual time as interrupted, also in worker processes.
for jobs in ("1", "2"):
    long_run = subprocess.Popen([runner, "-j", jobs, "--no-idle-skip", endless, endless, passing],
                                env=base_env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Long enough for the workers to start on a loaded machine; the scenario runs far longer.
    time.sleep(3)
    long_run.send_signal(signal.SIGTERM)
    stdout, _ = long_run.communicate(timeout=30)
    check(f"interrupted virtual run, -j {jobs}: exit status", long_run.returncode, 1)
    if "endless.yaml:3: endless.yaml: interrupted" not in stdout or ", interrupted\n" not in stdout:
        failures.append(f"interrupted virtual run output, -j {jobs}:\n{stdout}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all virtual time checks passed")
