#!/usr/bin/env python3
"""A replacement library that lacks one of the six functions (the stand-in without
DataSendToPort) put first on the library path: the program is refused at start, with the
loader's message, before it calls the library at all.

    test_missing_function.py <folder of the five-function libemul.so> <program> [arguments...]
"""
import os
import subprocess
import sys
import tempfile
import time

library_dir, command = sys.argv[1], sys.argv[2:]

with tempfile.TemporaryDirectory(prefix="missing-function-") as folder:
    log_path = os.path.join(folder, "calls.log")
    runtime = os.path.join(folder, "runtime")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, LD_LIBRARY_PATH=library_dir, STANDIN_LOG=log_path,
               XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="offscreen")
    program = subprocess.Popen(command, env=env, stderr=subprocess.PIPE, text=True)
    # Refused at start, it ends at once; started, it calls InitEmulator, which the stand-in logs.
    end = time.monotonic() + 60
    while program.poll() is None and not os.path.exists(log_path) and time.monotonic() < end:
        time.sleep(0.05)
    started = os.path.exists(log_path)
    if program.poll() is None:
        program.kill()
    stderr = program.communicate(timeout=30)[1]

failures = []
if started:
    failures.append("the program started and called the library")
if program.returncode in (0, -9):
    failures.append(f"exit code {program.returncode}, expected a refusal at start")
if "symbol lookup error" not in stderr or "undefined symbol: DataSendToPort" not in stderr:
    failures.append(f"no loader message about DataSendToPort on stderr: {stderr.strip()!r}")
if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"refused at start (exit code {program.returncode}): {stderr.strip()}")
