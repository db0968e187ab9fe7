#!/usr/bin/env python3
"""10. emulator-run in virtual time: virtual seconds per wall second on an idle terminal and
while the Lua application t4.lua runs; the example scenarios' wall time in virtual against
real time; and, when the program has -j, 16 scenario files in 2 worker processes against 1.

    bench_virtual_time.py <emulator-run> <examples folder (apps/ and scenarios/)>
"""
import atexit
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

runner, examples = sys.argv[1:3]
examples = pathlib.Path(examples).resolve()
work = pathlib.Path(tempfile.mkdtemp(prefix="bench-vtime-"))
atexit.register(shutil.rmtree, work, ignore_errors=True)
env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}


def row(figure, value, goal="-", met="-"):
    print(f"ROW\t10 virtual time\t{figure}\t{value}\t{goal}\t{met}", flush=True)


def wall(*args):
    started = time.monotonic()
    result = subprocess.run([runner, *args], capture_output=True, text=True, env=env)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        sys.exit(f"emulator-run {' '.join(args)} failed:\n{result.stdout}{result.stderr}")
    return seconds


def best(runs, *args):
    return min(wall(*args) for _ in range(runs))


# An hour of an idle terminal, and of t4.lua, whose clock line changes every second.
hour = work / "hour.yaml"
hour.write_text("timeout: 3601s\nsteps:\n  - wait: 3600s\n")
for what, args, goal in [("idle terminal", [], 1000),
                         ("t4.lua running", ["--app", str(examples / "apps" / "t4.lua")], 300)]:
    seconds = best(3, *args, str(hour))
    ratio = 3600 / seconds
    print(f"{what}: 3600 s virtual in {seconds:.2f} s wall", flush=True)
    row(f"virtual seconds per wall second, {what} (3600 s, best of 3)", f"{ratio:.0f}x",
        f">= {goal}x", "yes" if ratio >= goal else "NO")

# The example scenarios, in virtual and in real time.
scenarios = sorted(str(p) for p in (examples / "scenarios").glob("*.yaml"))
virtual = best(3, "--virtual-time", *scenarios)
real = wall("--real-time", *scenarios)
print(f"examples: {virtual:.2f} s virtual, {real:.2f} s real", flush=True)
row(f"example scenarios' wall time, real / virtual ({len(scenarios)} files)",
    f"{real:.1f} s / {virtual:.2f} s = {real / virtual:.0f}x")

# 16 files of 5 virtual minutes each (a Lua application checking its clock), -j 2 against -j 1.
usage = subprocess.run([runner, "--help"], capture_output=True, text=True, env=env).stdout
if "--jobs" in usage:
    files = []
    for n in range(16):
        path = work / f"five-minutes-{n:02}.yaml"
        path.write_text(f"app: {examples / 'apps' / 't4.lua'}\ntimeout: 301s\nsteps:\n"
                        "  - wait: 300s\n  - expect: {display: {line: 1, contains: \"08:05:0\"}}\n")
        files.append(str(path))
    # Interleaved, so that a change in the machine's load weighs on both alike.
    runs = 5
    ones, twos = [], []
    for _ in range(runs):
        ones.append(wall("-j", "1", *files))
        twos.append(wall("-j", "2", *files))
    one, two = statistics.median(ones), statistics.median(twos)
    pairs = sorted(a / b for a, b in zip(ones, twos))
    load = os.getloadavg()[0]
    print(f"16 files: -j 1 {' '.join(f'{t:.2f}' for t in ones)} s, "
          f"-j 2 {' '.join(f'{t:.2f}' for t in twos)} s; per pair "
          f"{' '.join(f'{r:.2f}x' for r in pairs)}; load average {load:.1f}", flush=True)
    cores = os.cpu_count()
    row(f"16 files, -j 1 / -j 2 wall time ({cores} cores; medians of {runs}: {one:.2f} s / "
        f"{two:.2f} s; pairs {pairs[0]:.2f}x-{pairs[-1]:.2f}x; load {load:.1f})",
        f"{one / two:.2f}x", ">= 1.7x", "yes" if one / two >= 1.7 else "NO")
