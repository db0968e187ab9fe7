#!/usr/bin/env python3
"""20. Line conditions: emulator-run --serve with the real library, its ticks counted by the
pass-through library, and the window program for the Com2 echo, driven by real clients.

    bench_lines.py <emulator-run> <emulator> <countshim folder> <real libemul.so> [parts]

parts: a comma-separated choice of pace, delay, cost (all by default).

- pace: Com1 through TCP at tx.baud=1200, 9600 and 115200 (8N1: 120, 960 and 11,520 bytes a
  second): a host asks VERSION? at once as many times as the line carries in about 5 s, and
  the answers' bytes after the first are timed as they arrive. Goal: within 2 % of the
  configured rate.
- delay: Com1 through TCP with tx.delay=50ms,tx.jitter=10ms and Com2 plain, a question on
  each sent together 400 times, 30 ms apart: the terminal answers both in one snapshot, so
  the time from Com2's echo to Com1's answer is the line's; its median, 1st and 99th
  percentiles against 50, 40 and 60 ms. Goal: each within one tick period (measured over the
  same questions).
- cost: the Com2 echo benchmark of benchmark 7 (the window program offscreen, 100,000
  lines through a pseudo-terminal, every line checked) on a plain link and on a link with a
  condition that never fires (hangup-after=10^15, so every byte goes through the line),
  five rounds each, alternating: the CPU per echoed byte. Goal: at most 1.05x the plain
  link's, the least round of each side against the other (the least disturbed by the
  machine's other work; the median of the rounds' ratios is shown too).
Prints the rows of the result table (tab-separated, as the other benchmarks do).
"""
import json
import os
import re
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

import serial

from countedprogram import CountedProgram

runner, window, shim_dir, real_emul = sys.argv[1:5]
work = tempfile.mkdtemp(prefix="bench-lines-")
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
ANSWER = b"OK VERSION 1.0\r\n"


def row(benchmark, figure, value, goal="-", met="-"):
    print(f"ROW\t{benchmark}\t{figure}\t{value}\t{goal}\t{met}", flush=True)


class Served(CountedProgram):
    """emulator-run --serve with Com1 on TCP and a control link on a socket of its own."""

    count = 0

    def __init__(self, link, *options, com2="none"):
        Served.count += 1
        self.control_path = os.path.join(work, f"control-{Served.count}")
        super().__init__(work, f"serve{Served.count}",
                         [runner, "--serve", "--com1", link, "--com2", com2, "--int", "none",
                          "--control", f"unix:{self.control_path}", *options], shim_dir,
                         real_emul)
        lines = []
        while not lines or lines[-1] != "Ready":
            line = self.process.stdout.readline()
            if not line:
                raise SystemExit(f"bench_lines: emulator-run did not start: {lines}")
            lines.append(line.rstrip("\n"))
        self.tcp_ports = {name: int(m.group(1)) for name, line in zip(("com1", "com2"), lines)
                          if (m := re.search(r"TCP [0-9.]+:(\d+)", line))}
        self.control = socket.socket(socket.AF_UNIX)
        self.control.connect(self.control_path)
        self.control_lines = self.control.makefile("rb")
        self.control_lines.readline()  # the greeting

    def call(self, command, **args):
        self.control.sendall(json.dumps({"id": 1, "do": command, **args}).encode() + b"\n")
        reply = json.loads(self.control_lines.readline())
        if "ok" not in reply:
            raise SystemExit(f"bench_lines: {command}: {reply}")
        return reply["ok"]

    def host(self, port="com1"):
        s = socket.create_connection(("127.0.0.1", self.tcp_ports[port]), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while not self.call("line", port=port)["ports"][port]["connected"]:
            time.sleep(0.01)
        return s

    def stop(self):
        self.control.close()
        self.process.terminate()
        self.process.wait(timeout=30)


def read_exactly(s, count):
    data = b""
    while len(data) < count:
        chunk = s.recv(min(65536, count - len(data)))
        if not chunk:
            break
        data += chunk
    return data


def bench_pace():
    for baud in (1200, 9600, 115200):
        program = Served(f"tcp:0,tx.baud={baud}")
        try:
            rate = baud / 10
            count = max(20, int(rate * 5 / len(ANSWER)))
            with program.host() as s:
                s.sendall(b"VERSION?\r\n" * count)
                first = read_exactly(s, len(ANSWER))
                begin = time.perf_counter()
                rest = read_exactly(s, len(ANSWER) * (count - 1))
                elapsed = time.perf_counter() - begin
            ok = first + rest == ANSWER * count
            measured = len(rest) / elapsed
            ratio = measured / rate
            bench = f"20 line pace, {baud} baud"
            row(bench, f"answers' bytes/s to a TCP host ({len(rest)} bytes after the first "
                       f"answer, {'all in order' if ok else 'ANSWERS WRONG'})",
                f"{measured:,.1f}")
            row(bench, "configured: baud / 10 bits a byte (8N1)", f"{rate:,.1f}")
            row(bench, "measured / configured", f"{ratio:.4f}", "0.98-1.02",
                "yes" if ok and 0.98 <= ratio <= 1.02 else "NO")
        finally:
            program.stop()


def bench_delay():
    # Com1 through the line, Com2 plain: a question on each at the same moment is answered in
    # the same snapshot, so the time between the two answers' arrivals is the line's alone,
    # whatever the snapshot's phase. A tick every tick period (--no-idle-skip), so that the
    # period is measured over the same questions.
    program = Served("tcp:0,tx.delay=50ms,tx.jitter=10ms,seed=1", "--no-idle-skip",
                     com2="tcp:0")
    try:
        com1, com2 = program.host("com1"), program.host("com2")
        extra = []
        ticks_before = program.ticks()
        begin = time.perf_counter()
        try:
            for i in range(400):
                echo = b"%06d\r\n" % i
                com2.sendall(echo)
                com1.sendall(b"VERSION?\r\n")
                if read_exactly(com2, len(echo)) != echo:
                    raise SystemExit("bench_lines: a wrong echo")
                plain = time.perf_counter()
                if read_exactly(com1, len(ANSWER)) != ANSWER:
                    raise SystemExit("bench_lines: a wrong answer")
                extra.append((time.perf_counter() - plain) * 1000)
                time.sleep(0.03)
        finally:
            com1.close()
            com2.close()
        elapsed = time.perf_counter() - begin
        tick = elapsed * 1000 / max(1, program.ticks() - ticks_before)
        extra.sort()
        # The ends as the 1st and 99th percentiles: a pair the loaded machine itself parts
        # is not the line's doing (the extremes are shown too).
        median = statistics.median(extra)
        least, most = extra[len(extra) // 100], extra[-1 - len(extra) // 100]
        bench = "20 line delay, 50 ms +- 10 ms to the host"
        row(bench, "answer through the line after the plain port's echo of the same snapshot: "
                   "median, 1st and 99th percentile, least, most ms (400 pairs)",
            f"{median:.2f}, {least:.2f}, {most:.2f}, {extra[0]:.2f}, {extra[-1]:.2f}")
        row(bench, "tick period over the same pairs, ms", f"{tick:.3f}")
        met = abs(median - 50) <= tick and abs(least - 40) <= tick and abs(most - 60) <= tick
        row(bench, "median - 50, 1st percentile - 40, 99th percentile - 60, ms",
            f"{median - 50:+.2f}, {least - 40:+.2f}, {most - 60:+.2f}", "each within a tick",
            "yes" if met else "NO")
    finally:
        program.stop()


class Window(CountedProgram):
    count = 0

    def __init__(self, com2):
        Window.count += 1
        super().__init__(work, f"window{Window.count}",
                         [window, "--com1", "pty", "--com2", com2, "--int", "none",
                          "--control", "none"], shim_dir, real_emul)
        self.lines = [self.process.stdout.readline().rstrip("\n") for _ in range(3)]

    def link(self, port):
        return re.search(r"\(linked as ([^)]*)\)", self.lines[port]).group(1)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def echo_cost(com2):
    """CPU seconds per echoed byte of the window's Com2 echo of 100,000 lines."""
    program = Window(com2)
    try:
        with serial.Serial(program.link(0), timeout=10) as com1:
            end = time.monotonic() + 30
            while True:
                com1.write(b"VERSION?\r\n")
                if com1.readline() == ANSWER:
                    break
                if time.monotonic() > end:
                    raise SystemExit("bench_lines: the terminal never answered")
        lines = [b"%08d %s" % (i, b"e" * (20 + i % 40)) for i in range(100000)]
        data = b"".join(line + b"\r\n" for line in lines)
        with serial.Serial(program.link(1), timeout=30) as com2:
            writer = threading.Thread(target=lambda: com2.write(data))
            writer.start()
            buffer = com2.read(1)
            cpu_before = program.cpu_seconds()
            received = []
            while len(received) < len(lines):
                chunk = com2.read(max(1, com2.in_waiting))
                if not chunk:
                    break
                buffer += chunk
                *complete, buffer = buffer.split(b"\r\n")
                received.extend(complete)
            cpu = program.cpu_seconds() - cpu_before
            writer.join()
        if received != lines:
            raise SystemExit(f"bench_lines: the echo lost lines on {com2}")
        return cpu / (len(data) - 1)
    finally:
        program.stop()


ROUNDS = 5


def bench_cost():
    line = "pty,hangup-after=1000000000000000"
    ratios = []
    plain_costs, line_costs = [], []
    for _ in range(ROUNDS):
        plain = echo_cost("pty")
        lined = echo_cost(line)
        plain_costs.append(plain)
        line_costs.append(lined)
        ratios.append(lined / plain)
    bench = "20 line cost, Com2 echo through a pty (window)"
    row(bench, f"plain link: CPU ns per echoed byte ({ROUNDS} rounds of 100,000 lines)",
        ", ".join(f"{c * 1e9:.0f}" for c in plain_costs))
    row(bench, f"link {line}: CPU ns per echoed byte", ", ".join(f"{c * 1e9:.0f}" for c in line_costs))
    row(bench, "info: with the line / plain, median of the rounds' ratios",
        f"{statistics.median(ratios):.3f}x")
    # The least of each side's rounds: the round least disturbed by the machine's other work.
    ratio = min(line_costs) / min(plain_costs)
    row(bench, "CPU, with the line / plain (the least round of each)", f"{ratio:.3f}x",
        "<= 1.05x", "yes" if ratio <= 1.05 else "NO")


parts = {"pace": bench_pace, "delay": bench_delay, "cost": bench_cost}
chosen = sys.argv[5].split(",") if len(sys.argv) > 5 else list(parts)
try:
    for part in chosen:
        parts[part]()
finally:
    shutil.rmtree(work, ignore_errors=True)
