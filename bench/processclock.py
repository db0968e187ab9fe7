"""The CPU time of a process, for the benchmarks that compare two programs' CPU use."""
import os


def cpu_seconds(pid: int) -> float:
    """Seconds on a CPU, summed over the process's threads: the nanoseconds of
    /proc/PID/task/*/schedstat, since the clock-tick figures of /proc/PID/stat are too coarse
    for a few percent of a core."""
    total = 0
    tasks = f"/proc/{pid}/task"
    for task in os.listdir(tasks):
        try:
            with open(f"{tasks}/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total / 1e9
