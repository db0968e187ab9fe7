#!/usr/bin/env python3
"""Runs lintian on the Debian packages (the programs, and the Python package): any error (E:)
or warning (W:) fails. Infos and pedantic notes are printed, not counted; docs/install.md
explains the ones that remain.

    test_lintian.py <folder holding the .deb files> <work folder>
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

out, work = (pathlib.Path(a) for a in sys.argv[1:3])
debs = sorted(out.glob("*.deb"))
if len(debs) != 2:
    sys.exit(f"expected two packages in {out}, found {[d.name for d in debs]}")

# lintian unpacks into TMPDIR: a folder of this test's own.
shutil.rmtree(work, ignore_errors=True)
work.mkdir(parents=True)
env = dict(os.environ, TMPDIR=str(work), LC_ALL="C.UTF-8")
result = subprocess.run(["lintian", "--display-info", "--pedantic", "--tag-display-limit", "0",
                         "--fail-on", "error,warning", *map(str, debs)],
                        capture_output=True, text=True, env=env)
print(result.stdout + result.stderr, end="")

tags = re.findall(r"^([EWIPXO]): \S+: (\S+)", result.stdout, re.M)
bad = [f"{level}: {tag}" for level, tag in tags if level in "EW"]
if bad or result.returncode != 0:
    sys.exit(f"lintian: exit {result.returncode}; errors and warnings: {bad}")
print(f"{', '.join(d.name for d in debs)}: no lintian error or warning "
      f"({len(tags)} infos and notes above)")
