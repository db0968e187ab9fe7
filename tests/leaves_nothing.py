#!/usr/bin/env python3
"""Runs a test with a temporary folder of its own (TMPDIR, which Python's tempfile, Qt and
std::filesystem all take) and fails it when anything is left there afterwards: a test
cleans up after itself, whether it passes or fails.

    leaves_nothing.py <folder> <command> [arguments...]

Without XDG_RUNTIME_DIR (root without a login session, as on CI), Qt would make itself a
runtime folder in the temporary folder and leave it there; the test gets <folder>/runtime
as its runtime folder instead, which the check leaves out. The folder is emptied first and
removed at the end; the command's exit status is passed on unless something was left.
"""
import os
import pathlib
import shutil
import subprocess
import sys

folder = pathlib.Path(sys.argv[1])
command = sys.argv[2:]
shutil.rmtree(folder, ignore_errors=True)
temporary = folder / "tmp"
temporary.mkdir(parents=True)
env = dict(os.environ, TMPDIR=str(temporary))
if not env.get("XDG_RUNTIME_DIR"):
    runtime = folder / "runtime"
    runtime.mkdir(mode=0o700)
    env["XDG_RUNTIME_DIR"] = str(runtime)
status = subprocess.run(command, env=env).returncode
left = sorted(str(p.relative_to(temporary)) for p in temporary.iterdir())
shutil.rmtree(folder, ignore_errors=True)
if left:
    print(f"FAIL: left behind in its temporary folder: {left}")
    sys.exit(1)
sys.exit(status)
