#!/usr/bin/env python3
"""Runs a test with a temporary folder of its own (TMPDIR, which Python's tempfile, Qt and
std::filesystem all take) and fails it when anything is left there afterwards: a test
cleans up after itself, whether it passes or fails.

    leaves_nothing.py <folder> <command> [arguments...]

The folder is emptied first and removed at the end; the command's exit status is passed on
unless something was left.
"""
import os
import pathlib
import shutil
import subprocess
import sys

folder = pathlib.Path(sys.argv[1])
command = sys.argv[2:]
shutil.rmtree(folder, ignore_errors=True)
folder.mkdir(parents=True)
status = subprocess.run(command, env=dict(os.environ, TMPDIR=str(folder))).returncode
left = sorted(str(p.relative_to(folder)) for p in folder.iterdir())
shutil.rmtree(folder, ignore_errors=True)
if left:
    print(f"FAIL: left behind in its temporary folder: {left}")
    sys.exit(1)
sys.exit(status)
