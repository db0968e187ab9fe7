#!/usr/bin/env python3
"""6. Port links: the real emulator and library driven through its links by real clients.

    bench_links.py <emulator> <countshim folder> <real libemul.so> [seconds] [parts]

parts: a comma-separated choice of pty, tcp, throughput, idle (all by default).

- Round trip VERSION? -> OK VERSION 1.0 on Com1 through a pseudo-terminal and through TCP:
  median and 99th percentile, against the tick period measured over the same round trips
  (the program's ticks counted by the pass-through library).
- Com2 echo throughput through a pseudo-terminal against the library's ceiling (2047 bytes
  per port per snapshot times the tick rate over the same interval), with every line checked.
- CPU of the panel with idle clients on all three pseudo-terminals against the panel without
  links, side by side over the same seconds.
Prints the rows of the result table (tab-separated, as the other benchmarks do).
"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import serial

from countedprogram import CountedProgram

emulator, shim_dir, real_emul = sys.argv[1:4]
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
work = tempfile.mkdtemp(prefix="bench-links-")
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")


def row(benchmark, figure, value, goal="-", met="-"):
    print(f"ROW\t{benchmark}\t{figure}\t{value}\t{goal}\t{met}", flush=True)


class Program(CountedProgram):
    def __init__(self, name, *args):
        super().__init__(work, name, [emulator, *args], shim_dir, real_emul)
        self.lines = [self.process.stdout.readline().rstrip("\n") for _ in range(3)]

    def link(self, port):
        return re.search(r"\(linked as (.*)\)", self.lines[port]).group(1)

    def tcp_port(self, port):
        return int(re.search(r":(\d+)$", self.lines[port]).group(1))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def ready(ask):
    end = time.monotonic() + 30
    while ask() != b"OK VERSION 1.0\r\n":
        if time.monotonic() > end:
            raise SystemExit("bench_links: the terminal never answered")
        time.sleep(0.05)


def round_trips(name, program, write, readline, count=2000):
    ready(lambda: (write(b"VERSION?\r\n"), readline())[1])
    times = []
    first_tick = program.ticks()
    begin = time.perf_counter()
    for _ in range(count):
        start = time.perf_counter()
        write(b"VERSION?\r\n")
        answer = readline()
        times.append(time.perf_counter() - start)
        if answer != b"OK VERSION 1.0\r\n":
            raise SystemExit(f"bench_links: answer {answer!r}")
    elapsed = time.perf_counter() - begin
    tick_ms = elapsed / max(1, program.ticks() - first_tick) * 1000
    median = statistics.median(times) * 1000
    p99 = sorted(times)[int(0.99 * len(times)) - 1] * 1000
    bench = f"6 links, round trip {name}"
    row(bench, f"VERSION? -> OK VERSION 1.0: median, 99th percentile ms ({count} round trips)",
        f"{median:.2f}, {p99:.2f}")
    row(bench, "tick period over the same round trips, ms", f"{tick_ms:.3f}")
    row(bench, "median / tick period", f"{median / tick_ms:.2f}", "<= 2", "yes" if median <= 2 * tick_ms else "NO")


def bench_round_trip_pty():
    program = Program("pty", "--com2", "none", "--int", "none")
    try:
        with serial.Serial(program.link(0), 115200, timeout=10) as com1:
            round_trips("through a pty", program, com1.write, com1.readline)
    finally:
        program.stop()


def bench_round_trip_tcp():
    program = Program("tcp", "--com1", "tcp:0", "--com2", "none", "--int", "none")
    try:
        with socket.create_connection(("127.0.0.1", program.tcp_port(0)), timeout=10) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            reader = s.makefile("rb")
            round_trips("through TCP", program, s.sendall, reader.readline)
    finally:
        program.stop()


def bench_throughput():
    program = Program("flood", "--int", "none")
    try:
        with serial.Serial(program.link(0), timeout=10) as com1:
            ready(lambda: (com1.write(b"VERSION?\r\n"), com1.readline())[1])
        lines = [b"%08d %s" % (i, b"e" * (20 + i % 40)) for i in range(100000)]
        data = b"".join(line + b"\r\n" for line in lines)
        with serial.Serial(program.link(1), timeout=30) as com2:
            writer = threading.Thread(target=lambda: com2.write(data))
            # The clock starts with the first echo, so the start of the writer does not count.
            writer.start()
            buffer = com2.read(1)
            first_tick = program.ticks()
            begin = time.perf_counter()
            received = []
            while len(received) < len(lines):
                chunk = com2.read(max(1, com2.in_waiting))
                if not chunk:
                    break
                buffer += chunk
                *complete, buffer = buffer.split(b"\r\n")
                received.extend(complete)
            elapsed = time.perf_counter() - begin
            ticks = program.ticks() - first_tick
            writer.join()
        ok = received == lines
        # Bytes as the snapshots carried them: each line with the CR LF that follows it,
        # less the first byte read before the clock started.
        carried = len(data) - 1
        rate = carried / elapsed
        ceiling = 2047 * ticks / elapsed
        bench = "6 links, Com2 echo through a pty"
        row(bench, f"echoed bytes/s ({len(data) / 1048576:.1f} MiB in {len(lines)} lines, "
                   f"{'all back once, in order' if ok else 'LINES MISSING OR OUT OF ORDER'})", f"{rate:,.0f}")
        row(bench, "library ceiling: 2047 bytes x ticks/s over the same interval", f"{ceiling:,.0f}")
        row(bench, "throughput / ceiling", f"{rate / ceiling:.2f}", ">= 0.8, nothing lost",
            "yes" if ok and rate >= 0.8 * ceiling else "NO")
    finally:
        program.stop()


def bench_idle_cpu():
    plain = Program("nolinks", "--com1", "none", "--com2", "none", "--int", "none")
    linked = Program("linked")
    clients = [serial.Serial(linked.link(port), timeout=1) for port in range(3)]
    try:
        time.sleep(3)  # start-up is not idle
        before = [p.cpu_seconds() for p in (plain, linked)]
        ticks = [p.ticks() for p in (plain, linked)]
        begin = time.perf_counter()
        time.sleep(seconds)
        elapsed = time.perf_counter() - begin
        cpu = [(p.cpu_seconds() - b) / elapsed for p, b in zip((plain, linked), before)]
        rates = [(p.ticks() - t) / elapsed for p, t in zip((plain, linked), ticks)]
        bench = "6 links, idle CPU"
        row(bench, f"panel without links: ticks/s, CPU % of a core over {elapsed:.0f} s",
            f"{rates[0]:.0f}, {cpu[0] * 100:.2f}%")
        row(bench, f"panel, idle clients on three pty links: ticks/s, CPU % of a core over {elapsed:.0f} s",
            f"{rates[1]:.0f}, {cpu[1] * 100:.2f}%")
        row(bench, "CPU, linked / without links", f"{cpu[1] / cpu[0]:.2f}x", "<= 1.1x",
            "yes" if cpu[1] <= 1.1 * cpu[0] else "NO")
    finally:
        for c in clients:
            c.close()
        plain.stop()
        linked.stop()


parts = {"pty": bench_round_trip_pty, "tcp": bench_round_trip_tcp, "throughput": bench_throughput,
         "idle": bench_idle_cpu}
chosen = sys.argv[5].split(",") if len(sys.argv) > 5 else list(parts)
try:
    for part in chosen:
        parts[part]()
finally:
    shutil.rmtree(work, ignore_errors=True)
