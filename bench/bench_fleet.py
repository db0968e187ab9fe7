#!/usr/bin/env python3
"""19. A fleet of N terminals (default 1000) from one emulator-run --serve --terminals N, each
on its own TCP port (tcp:BASE+), and one host program asking each VERSION? in turn, a request
at a time, for a while (default 60 s): the round trips' median and 99th percentile against the
tick period (1 ms), and that every request was answered with its terminal's answer. Also the
fleet's start to Ready and the terminals' CPU while the host asks (information).

    bench_fleet.py <emulator-run> [terminals] [seconds]

Goals: median at most 2 tick periods, 99th percentile at most 10 ms, nothing lost. Prints the
rows of the result table.
"""
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

runner = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
TICK_MS = 1.0


def row(benchmark, figure, value, goal="-", met="-"):
    print(f"ROW\t{benchmark}\t{figure}\t{value}\t{goal}\t{met}", flush=True)


def free_base():
    for _ in range(100):
        base = random.randrange(10000, 65535 - count)
        held = []
        try:
            for port in range(base + 1, base + count + 1):
                s = socket.socket()
                s.bind(("127.0.0.1", port))
                held.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise SystemExit("no free range of ports")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def children_of(parent):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                        found.append(int(pid))
            except (FileNotFoundError, IndexError):
                pass
    return found


base = free_base()
env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "EMUL_APP")}
env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="bf-", dir="/tmp")
started = time.monotonic()
fleet = subprocess.Popen([runner, "--serve", "--exit-with-parent", "--terminals", str(count),
                          "--com1", f"tcp:{base}+", "--control", "none"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
threading.Thread(target=lambda: [None for _ in fleet.stderr], daemon=True).start()
for line in fleet.stdout:
    if line == "Ready\n":
        break
ready = time.monotonic() - started
threading.Thread(target=lambda: [None for _ in fleet.stdout], daemon=True).start()
name = f"19 fleet of {count}"
try:
    clients = [socket.create_connection(("127.0.0.1", base + n), timeout=5)
               for n in range(1, count + 1)]
    for client in clients:
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pids = children_of(fleet.pid)
    cpu_before = cpu_seconds(pids)
    trips, lost, wrong = [], 0, 0
    asked_from = time.monotonic()
    n = 0
    while time.monotonic() - asked_from < seconds:
        client = clients[n % count]
        n += 1
        sent = time.perf_counter()
        client.sendall(b"VERSION?\r\n")
        answer = b""
        try:
            while not answer.endswith(b"\r\n"):
                chunk = client.recv(256)
                if not chunk:
                    break
                answer += chunk
        except socket.timeout:
            lost += 1
            continue
        trips.append((time.perf_counter() - sent) * 1000)
        if answer != b"OK VERSION 1.0\r\n":
            wrong += 1
    asked = time.monotonic() - asked_from
    cpu = cpu_seconds(pids) - cpu_before
    trips.sort()
    median = statistics.median(trips)
    p99 = trips[min(len(trips) - 1, int(len(trips) * 0.99))]
    row(name, "start to Ready, s", f"{ready:.2f}")
    row(name, f"requests in {asked:.0f} s (each terminal {len(trips) / count:.0f} times); "
              "lost, wrong", f"{len(trips)}; {lost}, {wrong}")
    row(name, "round trip: median, 99th percentile, worst, ms",
        f"{median:.3f}, {p99:.3f}, {trips[-1]:.3f}")
    row(name, "info: the terminals' CPU while asked, % of a core in all",
        f"{cpu / asked * 100:.1f}%")
    row(name, "median / tick period", f"{median / TICK_MS:.2f}", "<= 2",
        "yes" if median <= 2 * TICK_MS else "NO")
    row(name, "99th percentile, ms", f"{p99:.2f}", "<= 10",
        "yes" if p99 <= 10 else "NO")
    row(name, "requests lost or answered wrongly", f"{lost + wrong}", "0",
        "yes" if lost + wrong == 0 else "NO")
finally:
    fleet.terminate()
    fleet.wait(timeout=120)
