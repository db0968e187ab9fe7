"""A benchmarked program whose library calls are counted: started over the pass-through
library (countshim), which counts every snapshot in a file mapped here, with its CPU time."""
import mmap
import os
import struct
import subprocess


class CountedProgram:
    """Runs command with the pass-through library in shim_dir in front of the real one, its
    tick counter and runtime folder in work/; the caller reads its start lines."""

    def __init__(self, work, name, command, shim_dir, real_emul, keep_app=True):
        counter_path = os.path.join(work, f"ticks-{name}")
        runtime = os.path.join(work, f"run-{name}")
        os.makedirs(runtime, mode=0o700)
        with open(counter_path, "wb") as f:
            f.write(bytes(8))
        with open(counter_path, "r+b") as f:
            self.ticks_map = mmap.mmap(f.fileno(), 8)
        env = dict(os.environ, LD_LIBRARY_PATH=shim_dir, BENCH_REAL_EMUL=real_emul,
                   BENCH_TICK_COUNTER=counter_path, XDG_RUNTIME_DIR=runtime)
        if not keep_app:
            env.pop("EMUL_APP", None)
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)

    def ticks(self):
        return struct.unpack("<Q", self.ticks_map[:8])[0]

    def cpu_seconds(self):
        """Seconds on a CPU, summed over the process's threads: the nanoseconds of
        /proc/PID/task/*/schedstat, since the clock-tick figures of /proc/PID/stat are too
        coarse for a few percent of a core."""
        total = 0
        tasks = f"/proc/{self.process.pid}/task"
        for task in os.listdir(tasks):
            try:
                with open(f"{tasks}/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return total / 1e9
