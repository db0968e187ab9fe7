#!/usr/bin/env python3
"""11. Memory of a long --serve: emulator-run serving the real library while a TCP client on
Com2 sends 2,000-byte lines as fast as the terminal takes them and reads the echo back.

    bench_serve_memory.py <emulator-run> [seconds] [reference seconds]

The resident memory (VmRSS) at the end of the run against the resident memory after the
reference time, measured in the same run (default: 600 s against 60 s; a shorter run takes a
tenth of its length as the reference unless one is given). Goal: at most 1.2 times.
Prints the rows of the result table (tab-separated, as the other benchmarks do).
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

runner = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 600.0
reference = float(sys.argv[3]) if len(sys.argv) > 3 else min(60.0, seconds / 10)
LINE = b"x" * 2000 + b"\r\n"


def row(benchmark, figure, value, goal="-", met="-"):
    print(f"ROW\t{benchmark}\t{figure}\t{value}\t{goal}\t{met}", flush=True)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))


env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "EMUL_APP")}
env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="bench-serve-")
server = subprocess.Popen([runner, "--serve", "--exit-with-parent", "--com1", "none",
                           "--com2", "tcp:0", "--int", "none"],
                          stdout=subprocess.PIPE, text=True, env=env)
try:
    port = None
    for line in server.stdout:
        if match := re.fullmatch(r"Com2: TCP 127\.0\.0\.1:(\d+)\n", line):
            port = int(match.group(1))
        if line == "Ready\n":
            break
    client = socket.create_connection(("127.0.0.1", port))
    stop = threading.Event()
    echoed = [0]

    def send():
        try:
            while not stop.is_set():
                client.sendall(LINE * 16)
        except OSError:  # the server stopped at the end of the run
            pass

    def receive():
        try:
            while not stop.is_set():
                data = client.recv(1 << 16)
                if not data:
                    return
                echoed[0] += len(data)
        except OSError:
            pass

    threads = [threading.Thread(target=send, daemon=True),
               threading.Thread(target=receive, daemon=True)]
    for thread in threads:
        thread.start()
    start = time.monotonic()
    before = resident_kib(server.pid)
    time.sleep(reference)
    at_reference = resident_kib(server.pid)
    echoed_at_reference = echoed[0]
    time.sleep(max(0.0, seconds - reference))
    at_end = resident_kib(server.pid)
    elapsed = time.monotonic() - start
    stop.set()
    rate = (echoed[0] - echoed_at_reference) / max(elapsed - reference, 1e-9)
    print(f"resident: {before} KiB at the start, {at_reference} KiB after {reference:.0f} s, "
          f"{at_end} KiB after {elapsed:.0f} s; echoed {echoed[0] / 2**20:.1f} MiB "
          f"({rate / 1024:.0f} KiB/s after the reference)", flush=True)
    ratio = at_end / at_reference
    row("11 serve memory",
        f"resident memory after {elapsed:.0f} s of Com2 echo / after {reference:.0f} s "
        f"({at_end / 1024:.1f} / {at_reference / 1024:.1f} MiB)",
        f"{ratio:.2f}x", "<= 1.2x", "yes" if ratio <= 1.2 else "NO")
finally:
    server.terminate()
    server.wait(timeout=30)
