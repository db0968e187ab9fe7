#!/usr/bin/env python3
"""18. What coverage costs.

- The examples' scenarios with t4.lua (examples/scenarios/*.yaml, --app t4.lua) played by
  emulator-run with --coverage against without, the CPU time of each whole run (user and
  system, from the kernel's accounting of the child) in turns; goal: at most 1.3x. Once as
  played by default, once with every millisecond ticked (--no-idle-skip).
- The idle tick of t4.lua with coverage off (bench_lua_idle, the clock driven 1 ms per
  snapshot) through this library against the library built from the commit before coverage
  existed: instructions per snapshot, counted by valgrind (two runs of different lengths, so
  that the start drops out), which a busy machine does not move; goal: at most 1.02x.

    bench_coverage.py <emulator-run> <examples folder> <bench_lua_idle> <libemul.so>
                      <the library before coverage, or -> [runs]
"""
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

runner, examples, idle, library, before = sys.argv[1:6]
runs = int(sys.argv[6]) if len(sys.argv) > 6 else 21
examples = pathlib.Path(examples).resolve()
work = pathlib.Path(tempfile.mkdtemp(prefix="bench-coverage-"))
env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "EMUL_APP")}
env["XDG_RUNTIME_DIR"] = str(work)
os.chmod(work, 0o700)


def row(figure, value, goal="-", met="-"):
    print(f"ROW\t18 coverage\t{figure}\t{value}\t{goal}\t{met}", flush=True)


def cpu_seconds(*args):
    """CPU seconds (user and system) of one run of emulator-run, which must pass."""
    process = subprocess.Popen([runner, *args], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    stderr = process.stderr.read().decode()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"emulator-run {' '.join(args)} failed: {stderr}")
    return usage.ru_utime + usage.ru_stime


def instructions(lib, snapshots):
    result = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no",
                             "--cachegrind-out-file=/dev/null", idle, lib,
                             str(examples / "apps" / "t4.lua"), str(snapshots)],
                            capture_output=True, text=True, env=env)
    found = re.search(r"I\s+refs:\s+([\d,]+)", result.stderr)
    if result.returncode != 0 or not found:
        sys.exit(f"bench_lua_idle under valgrind failed: {result.stderr}")
    return int(found.group(1).replace(",", ""))


def per_snapshot(lib):
    return (instructions(lib, 40000) - instructions(lib, 20000)) / 20000


try:
    scenarios = sorted(str(p) for p in (examples / "scenarios").glob("*.yaml"))
    # As played by default (the ticks with nothing due skipped), and every millisecond ticked.
    for how, extra in (("", []), (", --no-idle-skip", ["--no-idle-skip"])):
        played = [*extra, "--app", str(examples / "apps" / "t4.lua"), *scenarios]
        off, on = [], []
        cpu_seconds(*played)  # a first run warms the file cache
        for i in range(runs):
            # In turns, so that a change in the machine's load falls on both alike.
            pair = [lambda: off.append(cpu_seconds(*played)),
                    lambda: on.append(cpu_seconds("--coverage", str(work / "c.info"), *played))]
            for run in (pair if i % 2 == 0 else reversed(pair)):
                run()
        ratio = statistics.median(on) / statistics.median(off)
        row(f"examples' scenarios with t4.lua{how}, CPU s of the run (median of {runs}): "
            "off, on", f"{statistics.median(off):.3f}, {statistics.median(on):.3f}")
        row(f"CPU{how}, coverage on / off", f"{ratio:.2f}x", "<= 1.3x",
            "yes" if ratio <= 1.3 else "NO")

    # Lua code alone: a loop of a million passes as the application loads, in one scenario.
    (work / "loop.lua").write_text("local n = 0\nfor i = 1, 1000000 do\n  n = n + i\nend\n")
    (work / "loop.yaml").write_text("app: loop.lua\nsteps:\n- expect: {lamp: {online: on}}\n")
    cpu_seconds(str(work / "loop.yaml"))  # warms the file cache
    off = statistics.median(cpu_seconds(str(work / "loop.yaml")) for _ in range(runs))
    on = statistics.median(cpu_seconds("--coverage", str(work / "c.info"), str(work / "loop.yaml"))
                           for _ in range(runs))
    row(f"info: a Lua loop of 10^6 passes in one scenario, CPU s (median of {runs}): off, on",
        f"{off:.3f}, {on:.3f} ({on / off:.1f}x)")

    if not shutil.which("valgrind"):
        row("idle tick, coverage off / before coverage", "valgrind is missing", "<= 1.02x", "NO")
    elif before == "-":
        row("idle tick, coverage off / before coverage", "no library from before coverage",
            "<= 1.02x", "NO")
    else:
        now, then = per_snapshot(library), per_snapshot(before)
        row("idle tick of t4.lua, instructions per snapshot: before coverage, coverage off",
            f"{then:.1f}, {now:.1f}")
        ratio = now / then
        row("idle tick, coverage off / before coverage", f"{ratio:.4f}x", "<= 1.02x",
            "yes" if ratio <= 1.02 else "NO")
finally:
    shutil.rmtree(work, ignore_errors=True)
