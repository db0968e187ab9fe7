#!/usr/bin/env python3
"""16. Idle served terminals: N emulator-run --serve processes (default 200) on the real
library, each with its control link and a TCP port, left alone; their CPU time over a while,
and their proportional memory (Pss). The terminals that sleep while nothing is due (the
default) against the same number calling the library every millisecond (--no-idle-skip, the
behaviour before the next-due extension), measured one after the other in one run.

17. Virtual time skipping idle ticks: emulator-run playing a scenario of waits on an idle
terminal, with and without --no-idle-skip; the CPU time of the waits (the run less a run of the
same scenario without them, so that the program's start does not count).

    bench_idle_serve.py <emulator-run> [terminals] [seconds]

Goals: CPU of the sleeping terminals at most 0.1 times the ticking ones; at most 2 MiB of
proportional memory each; the waits at least 100 times cheaper skipping. Prints the rows of
the result table.
"""
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

runner = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
work = tempfile.mkdtemp(prefix="bench-idle-serve-")
env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "EMUL_APP")}


def row(benchmark, figure, value, goal="-", met="-"):
    print(f"ROW\t{benchmark}\t{figure}\t{value}\t{goal}\t{met}", flush=True)


def cpu_seconds(pid):
    """Seconds on a CPU, over the process's threads (schedstat: nanoseconds)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return int(re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M).group(1))


def start_fleet(name, *args):
    servers = []
    for i in range(count):
        runtime = os.path.join(work, f"{name}-{i}")
        os.mkdir(runtime, 0o700)
        servers.append(subprocess.Popen(
            [runner, "--serve", "--exit-with-parent", "--com1", "tcp:0", *args],
            stdout=subprocess.PIPE, text=True, env=dict(env, XDG_RUNTIME_DIR=runtime)))
    for server in servers:
        for line in server.stdout:
            if line == "Ready\n":
                break
    return servers


def stop_fleet(servers):
    for server in servers:
        server.terminate()
    for server in servers:
        server.wait()


def measure(name, *args):
    servers = start_fleet(name, *args)
    try:
        time.sleep(1)  # past the start
        before = [cpu_seconds(s.pid) for s in servers]
        started = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - started
        used = sum(cpu_seconds(s.pid) - b for s, b in zip(servers, before))
        pss = statistics.median(pss_kib(s.pid) for s in servers)
        return used / elapsed, pss
    finally:
        stop_fleet(servers)


name = f"16 {count} idle served terminals"
skip_core, skip_pss = measure("skip")
tick_core, tick_pss = measure("tick", "--no-idle-skip")
row(name, f"ticking every ms (--no-idle-skip): CPU, % of a core in all over {seconds:g} s; "
          "median Pss, MiB each", f"{tick_core * 100:.1f}%, {tick_pss / 1024:.2f}")
row(name, f"sleeping until due: CPU, % of a core in all over {seconds:g} s; median Pss, MiB "
          "each", f"{skip_core * 100:.2f}%, {skip_pss / 1024:.2f}")
row(name, "CPU per terminal, sleeping, % of a core", f"{skip_core * 100 / count:.4f}%")
ratio = skip_core / tick_core
row(name, "CPU, sleeping / ticking", f"{ratio:.3f}x", "<= 0.1x", "yes" if ratio <= 0.1 else "NO")
row(name, "proportional memory each, sleeping, MiB", f"{skip_pss / 1024:.2f}", "<= 2 MiB",
    "yes" if skip_pss <= 2048 else "NO")

# 17: twenty waits of ten minutes each on an idle terminal, less the same scenario without the
# waits.
waits = os.path.join(work, "waits.yaml")
with open(waits, "w") as f:
    f.write("timeout: 86400s\nsteps:\n  - expect: {lamp: {online: on}, within: 2s}\n" +
            "  - wait: 10m\n" * 20)
nowaits = os.path.join(work, "nowaits.yaml")
with open(nowaits, "w") as f:
    f.write("steps:\n  - expect: {lamp: {online: on}, within: 2s}\n")


def run_cpu(*args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([runner, *args], stdout=subprocess.DEVNULL, env=env, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)


def waits_cpu(*args, rounds=5):
    return statistics.median(run_cpu(*args, waits) - run_cpu(*args, nowaits)
                             for _ in range(rounds))


skipping = waits_cpu()
ticking = waits_cpu("--no-idle-skip", rounds=3)
name = "17 virtual time, idle waits"
row(name, "CPU of 20 x wait: 10m (the run less the run without them), ticking every ms, s",
    f"{ticking:.3f}")
row(name, "the same, skipping idle ticks, s", f"{skipping:.4f}")
speedup = ticking / max(skipping, 1e-4)
row(name, "ticking / skipping", f"{speedup:.0f}x", ">= 100x", "yes" if speedup >= 100 else "NO")
shutil.rmtree(work, ignore_errors=True)
