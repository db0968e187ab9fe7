#!/usr/bin/env python3
"""--app FILE on both programs: a file that cannot be read is a start-up error (exit status 2,
one line on stderr naming it), before any window or library start.

    test_app_option.py <emulator> <emulator-run>
"""
import os
import subprocess
import sys
import tempfile

programs = sys.argv[1:3]
failures = []
with tempfile.TemporaryDirectory() as folder:
    missing = os.path.join(folder, "missing.lua")
    fifo = os.path.join(folder, "fifo.lua")
    os.mkfifo(fifo)
    big = os.path.join(folder, "big.lua")
    with open(big, "wb") as f:
        f.truncate(4 * 1024 * 1024 + 1)
    cases = [
        ([missing], "--app: cannot read " + missing),
        ([fifo], "--app: cannot read " + fifo + ": is a FIFO, not a regular file"),
        (["/dev/zero"], "--app: cannot read /dev/zero: is a device, not a regular file"),
        ([big], "--app: cannot read " + big + ": is larger than 4 MiB"),
        ([folder], "--app: " + folder + " is a folder"),
        ([""], "--app: empty file name"),
    ]
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=folder)
    env.pop("EMUL_APP", None)
    for program in programs:
        name = os.path.basename(program)
        for arguments, message in cases:
            run = subprocess.run([program, "--app", *arguments], capture_output=True, text=True,
                                 env=env, timeout=60)
            lines = run.stderr.splitlines()
            if run.returncode != 2:
                failures.append(f"{name} --app {arguments}: exit status {run.returncode}, not 2")
            if len(lines) != 1 or not lines[0].startswith(name + ": " + message):
                failures.append(f"{name} --app {arguments}: stderr {run.stderr!r}")
            if run.stdout:
                failures.append(f"{name} --app {arguments}: stdout {run.stdout!r}")
for failure in failures:
    print("FAIL", failure)
print(f"{len(programs)} programs, {len(failures)} failures")
sys.exit(1 if failures else 0)
