#!/usr/bin/env python3
"""21. What the debugger costs.

- The examples' scenarios with t4.lua (examples/scenarios/*.yaml, t4.lua for those that name no
  application, as --app gives it)
  played by emulator-run as ever against launched through emulator-run --dap by a client that
  sets no breakpoint: the CPU time of each whole run (user and system, from the kernel's
  accounting of the child), all scenarios summed, in turns, every millisecond ticked
  (--no-idle-skip); goal: at most 1.1x. The same with breakpoints set in a file that does not
  run: goal at most 1.3x. As played by default (idle ticks skipped), for information.
- A breakpoint hit reaching the client as "stopped": a breakpoint in a loop of one event, the
  client's "continue" to the next "stopped" (which includes the request's way there and the
  run to the next pass), wall time; goal: the median within 10 ms.
- stepBack in a scenario of 60 virtual seconds (t4.lua, its clock line every second): from
  the request to the "stopped" at the line before, wall time; goal: within 1 s.
- The idle tick of t4.lua with no debugger (bench_lua_idle, the clock driven 1 ms per
  snapshot) through this library against the library built from the commit before the
  debugging extension: instructions per snapshot, counted by valgrind; goal: at most 1.02x.

    bench_debugger.py <emulator-run> <examples folder> <bench_lua_idle> <libemul.so>
                      <the library before the debugging extension, or -> [runs]
"""
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

runner, examples, idle, library, before = sys.argv[1:6]
runs = int(sys.argv[6]) if len(sys.argv) > 6 else 11
examples = pathlib.Path(examples).resolve()
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "debugger"))
os.environ["EMULATOR_RUN"] = runner
import dapclient  # noqa: E402

work = pathlib.Path(tempfile.mkdtemp(prefix="bench-debugger-"))
env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "EMUL_APP")}
env["XDG_RUNTIME_DIR"] = str(work)
os.chmod(work, 0o700)
T4 = examples / "apps" / "t4.lua"


def row(figure, value, goal="-", met="-"):
    print(f"ROW\t21 debugger\t{figure}\t{value}\t{goal}\t{met}", flush=True)


VALGRIND = ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null"]


def counted(result_stderr, what):
    found = re.search(r"I\s+refs:\s+([\d,]+)", result_stderr)
    if not found:
        sys.exit(f"{what} under valgrind failed: {result_stderr[-2000:]}")
    return int(found.group(1).replace(",", ""))


def run_plain(scenario, extra, under_valgrind):
    """CPU seconds (or instructions, under valgrind) of emulator-run playing the scenario with
    t4.lua; it must pass."""
    command = [*(VALGRIND if under_valgrind else []), runner, *extra, "--app", str(T4), scenario]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=env)
    stderr = process.stderr.read().decode()
    _, status, usage = os.wait4(process.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"emulator-run {scenario} failed: {stderr[-2000:]}")
    if under_valgrind:
        return counted(stderr, f"emulator-run {scenario}")
    return usage.ru_utime + usage.ru_stime


def run_debugged(scenario, extra, breakpoints, under_valgrind):
    """CPU seconds (or instructions) of emulator-run --dap launching the scenario with t4.lua,
    a client attached (with breakpoints, {file: [lines]}, if given); the run must pass."""
    # As --app: for the scenarios that name no application of their own.
    own = any(line.startswith("app:") for line in pathlib.Path(scenario).read_text().splitlines())
    command = [*(VALGRIND if under_valgrind else []), runner, "--dap"]
    client = dapclient.Client(args=extra, env=env, command=command)
    try:
        client.start(breakpoints=breakpoints, scenario=scenario,
                     **({} if own else {"app": str(T4)}))
        exit_code = client.event("exited", 300)["exitCode"]
        client.event("terminated")
        client.request("disconnect")
        client.proc.stdin.close()
        stderr = client.proc.stderr.read().decode()
        _, status, usage = os.wait4(client.proc.pid, 0)
        client.proc.returncode = os.waitstatus_to_exitcode(status)
    finally:
        client.kill()
    if exit_code != 0:
        sys.exit(f"emulator-run --dap {scenario} failed")
    if under_valgrind:
        return counted(stderr, f"emulator-run --dap {scenario}")
    return usage.ru_utime + usage.ru_stime


def instructions(lib, snapshots):
    result = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no",
                             "--cachegrind-out-file=/dev/null", idle, lib, str(T4),
                             str(snapshots)],
                            capture_output=True, text=True, env=env)
    found = re.search(r"I\s+refs:\s+([\d,]+)", result.stderr)
    if result.returncode != 0 or not found:
        sys.exit(f"bench_lua_idle under valgrind failed: {result.stderr}")
    return int(found.group(1).replace(",", ""))


def per_snapshot(lib):
    return (instructions(lib, 40000) - instructions(lib, 20000)) / 20000


try:
    scenarios = sorted(str(p) for p in (examples / "scenarios").glob("*.yaml"))
    # Lines of a file that does not run: the debugger wants no line event then.
    other = work / "other.lua"
    other.write_text("local n = 0\nfunction on_key(code)\n  n = n + 1\nend\n")
    elsewhere = {str(other): [1, 3]}
    # Every millisecond ticked, so that the runs' own work outweighs the program's start; then
    # as played by default, where the start (about a millisecond more for the adapter's
    # threads and messages) is most of a run's time.
    cases = (("a client attached, no breakpoint", None, 1.1),
             ("breakpoints in a file that does not run", elsewhere, 1.3))
    for what, breakpoints, goal in cases:
        # The work, in instructions (valgrind), which a busy machine does not move: the goal.
        plain = sum(run_plain(s, [], True) for s in scenarios)
        debugged = sum(run_debugged(s, [], breakpoints, True) for s in scenarios)
        row(f"examples' scenarios with t4.lua, instructions of all runs: emulator-run, --dap "
            f"with {what}", f"{plain:,}, {debugged:,}")
        ratio = debugged / plain
        row(f"instructions, --dap with {what} / without", f"{ratio:.3f}x", f"<= {goal}x",
            "yes" if ratio <= goal else "NO")
        # The CPU time, in turns so that a change in the machine's load falls on both alike:
        # it also has the adapter's threads and pipes, a fixed part of each short run.
        cpu_plain, cpu_debugged = [], []
        run_plain(scenarios[0], [], False)  # a first run warms the file cache
        for i in range(runs):
            pair = [lambda: cpu_plain.append(sum(run_plain(s, [], False) for s in scenarios)),
                    lambda: cpu_debugged.append(sum(run_debugged(s, [], breakpoints, False)
                                                    for s in scenarios))]
            for run in (pair if i % 2 == 0 else reversed(pair)):
                run()
        row(f"info: CPU s of all runs (median of {runs}): emulator-run, --dap with {what}",
            f"{statistics.median(cpu_plain):.3f}, {statistics.median(cpu_debugged):.3f} "
            f"({statistics.median(cpu_debugged) / statistics.median(cpu_plain):.2f}x)")

    # A breakpoint hit to the client's "stopped".
    (work / "loop.lua").write_text("function on_key(code)\n  local n = 0\n"
                                   "  for i = 1, 100000 do\n    n = n + i\n  end\nend\n")
    (work / "loop.yaml").write_text("app: loop.lua\nsteps:\n- type: a\n")
    client = dapclient.Client(env=env)
    latencies = []
    try:
        client.start(breakpoints={work / "loop.lua": [4]}, scenario=str(work / "loop.yaml"))
        client.stopped()
        for _ in range(200):
            started = time.perf_counter()
            client.send("continue", threadId=1)
            client.stopped()
            latencies.append(time.perf_counter() - started)
    finally:
        client.kill()
    median = statistics.median(latencies) * 1000
    row("breakpoint hit to the client's stopped (continue to the next stopped), ms: median, "
        "slowest of 200", f"{median:.2f}, {max(latencies) * 1000:.2f}", "median <= 10 ms",
        "yes" if median <= 10 else "NO")

    # stepBack in a scenario of 60 virtual seconds.
    (work / "long.yaml").write_text(
        "app: " + str(T4) + "\ntimeout: 90s\nsteps:\n- wait: 60s\n- type: \"1\"\n"
        "- expect: {port: {int: {contains: KEY}}}\n")
    t4_lines = T4.read_text().splitlines()
    on_key = next(i for i, line in enumerate(t4_lines, 1) if "function on_key" in line)
    # As played by default, and with every millisecond ticked (60,000 ticks for each replay).
    for how, extra in (("", []), (", --no-idle-skip", ["--no-idle-skip"])):
        client = dapclient.Client(args=extra, env=env)
        times = []
        try:
            client.start(breakpoints={T4: [on_key + 1]}, scenario=str(work / "long.yaml"))
            client.stopped()
            first = client.frames()[0]["line"]
            client.ok("next", threadId=1)
            client.stopped()
            for _ in range(5):
                started = time.perf_counter()
                client.ok("stepBack", threadId=1)
                client.stopped()
                times.append(time.perf_counter() - started)
                if client.frames()[0]["line"] != first:
                    sys.exit("stepBack did not go back to the line before")
                client.ok("next", threadId=1)
                client.stopped()
        finally:
            client.kill()
        slowest = max(times)
        row(f"stepBack in a scenario of 60 virtual seconds{how}, wall s: median, slowest of 5",
            f"{statistics.median(times):.3f}, {slowest:.3f}", "<= 1 s",
            "yes" if slowest <= 1 else "NO")

    if not shutil.which("valgrind"):
        row("idle tick, no debugger / before the debugger", "valgrind is missing", "<= 1.02x",
            "NO")
    elif before == "-":
        row("idle tick, no debugger / before the debugger",
            "no library from before the debugging extension", "<= 1.02x", "NO")
    else:
        now, then = per_snapshot(library), per_snapshot(before)
        row("idle tick of t4.lua, instructions per snapshot: before the debugger, now",
            f"{then:.1f}, {now:.1f}")
        ratio = now / then
        row("idle tick, no debugger / before the debugger", f"{ratio:.4f}x", "<= 1.02x",
            "yes" if ratio <= 1.02 else "NO")
finally:
    shutil.rmtree(work, ignore_errors=True)
