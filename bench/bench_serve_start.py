#!/usr/bin/env python3
"""15. Start to Ready: emulator-run --serve from its start until it prints Ready, against
emulator-run --version (the cost of starting the program and loading the library at all),
side by side in one run, the median of each over N starts taken in turns.

    bench_serve_start.py <emulator-run> [starts]

Goal: the fast start (the default) at most 1.5 times --version. --real-start is shown for
information (its start-up second). Prints the rows of the result table.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

runner = sys.argv[1]
starts = int(sys.argv[2]) if len(sys.argv) > 2 else 20

env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "EMUL_APP")}
env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="bench-start-")


def row(benchmark, figure, value, goal="-", met="-"):
    print(f"ROW\t{benchmark}\t{figure}\t{value}\t{goal}\t{met}", flush=True)


def version_ms():
    started = time.monotonic()
    subprocess.run([runner, "--version"], stdout=subprocess.DEVNULL, env=env, check=True)
    return (time.monotonic() - started) * 1000


def ready_ms(*args):
    started = time.monotonic()
    server = subprocess.Popen([runner, "--serve", "--exit-with-parent", "--com1", "none",
                               "--control", "none", *args],
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        for line in server.stdout:
            if line == "Ready\n":
                return (time.monotonic() - started) * 1000
        raise RuntimeError("no Ready")
    finally:
        server.terminate()
        server.wait()


version, fast, real = [], [], []
for i in range(starts):
    version.append(version_ms())
    fast.append(ready_ms())
    if i < 5:
        real.append(ready_ms("--real-start"))
v, f, r = (statistics.median(x) for x in (version, fast, real))
name = "15 start to Ready"
row(name, f"emulator-run --version, ms (median of {starts})", f"{v:.1f}")
row(name, f"--serve to Ready, ms (median of {starts})", f"{f:.1f}")
row(name, f"info: --serve --real-start to Ready, ms (median of {len(real)})", f"{r:.1f}")
row(name, "Ready / --version", f"{f / v:.2f}x", "<= 1.5x", "yes" if f / v <= 1.5 else "NO")
row(name, "info: --real-start Ready / --version", f"{r / v:.1f}x")
