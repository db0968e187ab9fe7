#!/usr/bin/env python3
"""14. The control link: emulator-run --serve with the real library, its ticks counted by the
pass-through library, driven by raw clients of the control link.

    bench_control.py <emulator-run> <emulator> <countshim folder> <real libemul.so> [seconds] [parts]

parts: a comma-separated choice of roundtrip, keyexpect, subscribers, idle, sharedwork,
idle-window, screenshots-window (all but the window's by default; those need a display, as
under tests/x11/xvfb-run.sh).

- roundtrip: `state` requests one after the other: the median round trip against the tick
  period over the same requests. Goal: at most 1 tick period.
- keyexpect: a `key` and an `expect` of the display change it makes, sent together: the ticks
  (counted by the pass-through library) from sending them to the expect's reply. Goal: the
  median at most 2 ticks.
- subscribers: Com2 echoing lines at the library's full rate through a TCP link, without
  clients and then with 8 clients subscribed to every event, in alternate rounds: the tick
  rate with clients against without, and every port event delivered to every client, in
  order. Goal: at least 0.95x, nothing lost.
- idle, idle-window: the program with an idle client on its control link against the same
  program with --control none, side by side: CPU, the median ratio of five slices of the
  time. Goal: at most 1.05x.
- sharedwork: a host flooding Com2 with 1,900-character lines, alone and with 30 clients
  each waiting on a pattern that costs about 15 ms a line: the tick rate with them against
  without. Goal: at least 0.4x (the control link's work is bounded per tick).
- screenshots-window: the window with 4 clients taking screenshots one after the other,
  against no requests. Goal: at least 0.4x.
Prints the rows of the result table (tab-separated, as the other benchmarks do).
"""
import json
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from countedprogram import CountedProgram

runner, window, shim_dir, real_emul = sys.argv[1:5]
seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 10.0
work = tempfile.mkdtemp(prefix="bench-control-")
MIB = 1024 * 1024


def row(benchmark, figure, value, goal="-", met="-"):
    print(f"ROW\t{benchmark}\t{figure}\t{value}\t{goal}\t{met}", flush=True)


class Program(CountedProgram):
    """A program with its ticks counted; its start lines read up to the control line."""

    def __init__(self, name, command, control=True):
        super().__init__(work, name, command, shim_dir, real_emul, keep_app=False)
        self.lines = []
        while len(self.lines) < 3 + (1 if control else 0):
            line = self.process.stdout.readline()
            if not line:
                raise SystemExit(f"bench_control: no start lines from {command}")
            self.lines.append(line.rstrip("\n"))

    def control(self):
        return next(line[len("Control: unix:"):] for line in self.lines
                    if line.startswith("Control: unix:"))

    def tcp_port(self, port):
        return int(re.search(r":(\d+)$", self.lines[port]).group(1))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)


def serve(name, *args, control=True):
    return Program(name, [runner, "--serve", *args], control)


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.reader = self.sock.makefile("rb")
        self.next_id = 0
        self.greeting = self.read()

    def read(self):
        line = self.reader.readline()
        if not line:
            raise SystemExit("bench_control: the control link closed")
        return json.loads(line)

    def send(self, command, **args):
        self.next_id += 1
        self.sock.sendall(json.dumps({"id": self.next_id, "do": command, **args}).encode() + b"\n")
        return self.next_id

    def call(self, command, **args):
        wanted = self.send(command, **args)
        while True:
            message = self.read()
            if message.get("id") == wanted:
                if "ok" not in message:
                    raise SystemExit(f"bench_control: {command}: {message}")
                return message["ok"]

    def close(self):
        self.sock.close()


def online(client):
    client.call("expect", lamp={"online": "on"}, within="10s")


def bench_round_trip(count=3000):
    program = serve("roundtrip")
    try:
        client = Client(program.control())
        online(client)
        times = []
        first_tick = program.ticks()
        begin = time.perf_counter()
        for _ in range(count):
            start = time.perf_counter()
            client.call("state")
            times.append(time.perf_counter() - start)
        elapsed = time.perf_counter() - begin
        tick_ms = elapsed / max(1, program.ticks() - first_tick) * 1000
        median = statistics.median(times) * 1000
        p99 = sorted(times)[int(0.99 * len(times)) - 1] * 1000
        bench = "14 control, state round trip"
        row(bench, f"median, 99th percentile ms ({count} requests)", f"{median:.3f}, {p99:.3f}")
        row(bench, "tick period over the same requests, ms", f"{tick_ms:.3f}")
        row(bench, "median / tick period", f"{median / tick_ms:.2f}", "<= 1",
            "yes" if median <= tick_ms else "NO")
        client.close()
    finally:
        program.stop()


def bench_key_expect(count=400):
    program = serve("keyexpect")
    try:
        client = Client(program.control())
        online(client)
        ticks = []
        times = []
        for i in range(count):
            # A letter, then Backspace: line 3 shows "x", then nothing.
            key, shown = (120, "x") if i % 2 == 0 else ("Backspace", "")
            key_id = client.next_id + 1
            expect_id = key_id + 1
            client.next_id = expect_id
            requests = [{"id": key_id, "do": "key", "key": key},
                        {"id": expect_id, "do": "expect",
                         "display": {"line": 3, "equals": shown}, "within": "2s"}]
            first = program.ticks()
            start = time.perf_counter()
            client.sock.sendall(b"".join(json.dumps(r).encode() + b"\n" for r in requests))
            while True:
                message = client.read()
                if message.get("id") == expect_id:
                    break
            times.append(time.perf_counter() - start)
            ticks.append(program.ticks() - first)
            if "ok" not in message:
                raise SystemExit(f"bench_control: expect failed: {message}")
        bench = "14 control, key then expect"
        median = statistics.median(ticks)
        p90 = sorted(ticks)[int(0.9 * len(ticks)) - 1]
        row(bench, f"ticks from sending to the expect's reply ({count} keys): median, 90th pct, "
                   "worst", f"{median:.0f}, {p90}, {max(ticks)}")
        row(bench, "the same in ms: median, 90th pct",
            f"{statistics.median(times) * 1000:.2f}, "
            f"{sorted(times)[int(0.9 * len(times)) - 1] * 1000:.2f}")
        row(bench, "median ticks", f"{median:.0f}", "<= 2", "yes" if median <= 2 else "NO")
        client.close()
    finally:
        program.stop()


class Flood:
    """Numbered lines sent to Com2 as fast as the terminal takes them; the echo read back."""

    def __init__(self, port, first, count, size=1000):
        self.lines = [b"%08d " % n + b"e" * (size - 9) for n in range(first, first + count)]
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.echoed = 0
        self.ok = True
        self.done = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.writer = threading.Thread(
            target=lambda: self.sock.sendall(b"".join(line + b"\r\n" for line in self.lines)),
            daemon=True)

    def _read(self):
        buffer = b""
        while self.echoed < len(self.lines):
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                break
            buffer += chunk
            *complete, buffer = buffer.split(b"\r\n")
            for line in complete:
                if line != self.lines[self.echoed]:
                    self.ok = False
                self.echoed += 1
        self.done.set()

    def run(self):
        self.reader.start()
        self.writer.start()
        if not self.done.wait(120):
            raise SystemExit("bench_control: the echo did not come back")
        self.writer.join()
        self.sock.close()


class Subscribers:
    """Clients subscribed to every event, read by one thread; each keeps its Com2 port
    events' texts (the line numbers) in order, rx and tx apart."""

    def __init__(self, path, count):
        self.clients = [Client(path) for _ in range(count)]
        for c in self.clients:
            c.call("subscribe")
            c.sock.setblocking(False)
        self.seen = [{"rx": [], "tx": []} for _ in self.clients]
        self.events = [0] * count
        self.buffers = [b""] * count
        self.closed = [False] * count
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _take(self, i, data):
        lines = (self.buffers[i] + data).split(b"\n")
        self.buffers[i] = lines.pop()
        for line in lines:
            self.events[i] += 1
            if b'"port":"com2"' in line:
                message = json.loads(line)
                self.seen[i][message["direction"]].append(message["text"][:8])

    def _read(self):
        selector = selectors.DefaultSelector()
        for i, c in enumerate(self.clients):
            selector.register(c.sock, selectors.EVENT_READ, i)
        while not self.stop.is_set():
            for key, _ in selector.select(0.1):
                i = key.data
                try:
                    data = key.fileobj.recv(1 << 20)
                except BlockingIOError:
                    continue
                if not data:
                    self.closed[i] = True
                    selector.unregister(key.fileobj)
                    continue
                self._take(i, data)

    def settle(self, expected):
        """Waits until every client has every expected line both ways."""
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if all(len(s["tx"]) >= len(expected) and len(s["rx"]) >= len(expected)
                   for s in self.seen):
                break
            time.sleep(0.1)
        self.stop.set()
        self.thread.join()
        for c in self.clients:
            c.close()
        return all(s["tx"] == expected and s["rx"] == expected for s in self.seen) and \
            not any(self.closed)


def bench_subscribers(rounds=3, lines_per_round=6000, clients=8):
    program = serve("subscribers", "--com1", "none", "--com2", "tcp:0", "--int", "none")
    try:
        control = Client(program.control())
        online(control)
        port = program.tcp_port(1)
        rates = {False: [], True: []}
        delivered = True
        events = 0
        first = 0
        for _ in range(rounds):
            for with_clients in (False, True):
                subscribers = Subscribers(program.control(), clients) if with_clients else None
                flood = Flood(port, first, lines_per_round)
                start_ticks = program.ticks()
                begin = time.perf_counter()
                flood.run()
                elapsed = time.perf_counter() - begin
                rates[with_clients].append((program.ticks() - start_ticks) / elapsed)
                delivered = delivered and flood.ok and flood.echoed == lines_per_round
                if subscribers:
                    expected = [b"%08d" % n for n in range(first, first + lines_per_round)]
                    expected = [e.decode() for e in expected]
                    delivered = subscribers.settle(expected) and delivered
                    events += sum(subscribers.events)
                first += lines_per_round
        control.close()
        without = statistics.median(rates[False])
        with_ = statistics.median(rates[True])
        bench = "14 control, 8 subscribers, Com2 echo"
        row(bench, f"ticks/s during the echo of {lines_per_round} 1000-byte lines, median of "
                   f"{rounds} rounds: no clients, 8 clients", f"{without:.0f}, {with_:.0f}")
        row(bench, "events delivered to the 8 clients in all (every Com2 line both ways, "
                   "in order)" if delivered else "EVENTS MISSING OR OUT OF ORDER", f"{events}")
        row(bench, "tick rate, 8 clients / none", f"{with_ / without:.3f}x",
            ">= 0.95x, nothing lost", "yes" if delivered and with_ >= 0.95 * without else "NO")
    finally:
        program.stop()


def idle_cpu(bench, plain, linked, slices=5):
    """CPU of both, side by side, over `slices` slices of the measuring time: the median of
    the slices' ratios, which the machine's other work sways less than one long ratio."""
    client = Client(linked.control())
    try:
        online(client)
        time.sleep(3)  # start-up is not idle
        programs = (plain, linked)
        ticks = [p.ticks() for p in programs]
        totals = [0.0, 0.0]
        ratios = []
        begin = time.perf_counter()
        for _ in range(slices):
            before = [p.cpu_seconds() for p in programs]
            time.sleep(seconds / slices)
            used = [p.cpu_seconds() - b for p, b in zip(programs, before)]
            totals = [t + u for t, u in zip(totals, used)]
            ratios.append(used[1] / used[0])
        elapsed = time.perf_counter() - begin
        cpu = [t / elapsed for t in totals]
        rates = [(p.ticks() - t) / elapsed for p, t in zip(programs, ticks)]
        ratio = statistics.median(ratios)
        row(bench, f"--control none: ticks/s, CPU % of a core over {elapsed:.0f} s",
            f"{rates[0]:.0f}, {cpu[0] * 100:.2f}%")
        row(bench, f"an idle client on the control link: ticks/s, CPU % of a core over "
                   f"{elapsed:.0f} s", f"{rates[1]:.0f}, {cpu[1] * 100:.2f}%")
        row(bench, f"CPU, control link / none: median of {slices} slices (lowest, highest)",
            f"{ratio:.3f}x ({min(ratios):.2f}, {max(ratios):.2f})", "<= 1.05x",
            "yes" if ratio <= 1.05 else "NO")
    finally:
        client.close()
        plain.stop()
        linked.stop()


def bench_idle():
    ports = ("--com1", "none", "--com2", "none", "--int", "none")
    idle_cpu("14 control, idle, emulator-run --serve",
             serve("idle-none", *ports, "--control", "none", control=False),
             serve("idle-link", *ports))


def bench_idle_window():
    ports = ("--com1", "none", "--com2", "none", "--int", "none")
    idle_cpu("14 control, idle, window (Xvfb)",
             Program("window-none", [window, *ports, "--control", "none"], control=False),
             Program("window-link", [window, *ports]))


# A pattern that costs about 15 ms per 1,900-character line of a and b, and such a line.
COSTLY = "(?:[ab]{1,30}){1,30}c"
LONG_LINE = "".join("ab"[i % 2 if i % 3 else 0] for i in range(1900)).encode() + b"\r\n"


def shared_rates(program, base, extra, settle=1.0):
    """The tick rate over half the measuring time each: with the base work running, then with
    the extra work too (each a function of a stop event, run on a thread of its own)."""
    rates = []
    for load in (base, base + extra):
        stop = threading.Event()
        threads = [threading.Thread(target=work, args=(stop,)) for work in load]
        for t in threads:
            t.start()
        time.sleep(settle)
        start_ticks, begin = program.ticks(), time.perf_counter()
        time.sleep(seconds / 2)
        rates.append((program.ticks() - start_ticks) / (time.perf_counter() - begin))
        stop.set()
        for t in threads:
            t.join(60)
    return rates


def shared_rate_rows(bench, rates, ratio, alone, loaded, least=0.4):
    """The two rows of a shared_rates measurement: both rates, and their ratio against the
    least it may fall to."""
    row(bench, rates, f"{alone:.0f}, {loaded:.0f}")
    row(bench, ratio, f"{loaded / alone:.3f}x", f">= {least}x",
        "yes" if loaded >= least * alone else "NO")


def bench_shared_work(waiters=30):
    """30 clients waiting on a costly pattern while a host sends long lines on Com2 as fast
    as the terminal echoes them, against the same flood alone."""
    program = serve("shared", "--com1", "none", "--com2", "tcp:0", "--int", "none")
    clients = []
    try:
        online(Client(program.control()))
        port = program.tcp_port(1)

        def flood(stop):
            host = socket.create_connection(("127.0.0.1", port), timeout=30)
            while not stop.is_set():
                host.sendall(LONG_LINE * 4)
                host.recv(1 << 16)
            host.close()

        def wait(stop):
            for c in clients:
                c.send("expect", within="600s", port={"com2": {"matches": COSTLY}})
            stop.wait()

        clients.extend(Client(program.control()) for _ in range(waiters))
        alone, loaded = shared_rates(program, [flood], [wait])
        bench = "14 control, 30 clients' costly expectations"
        shared_rate_rows(bench, "ticks/s while a host floods Com2 with 1,900-character lines: "
                         f"alone, with {waiters} clients each waiting on a 15 ms-a-line pattern",
                         "tick rate, with the clients / alone", alone, loaded)
    finally:
        for c in clients:
            c.close()
        program.stop()


def bench_screenshots_window(takers=4):
    """4 clients taking screenshots one after the other, against none."""
    ports = ("--com1", "none", "--com2", "none", "--int", "none")
    program = Program("window-shots", [window, *ports])
    clients = []
    try:
        online(Client(program.control()))
        clients.extend(Client(program.control()) for _ in range(takers))

        def take(c):
            def run(stop):
                while not stop.is_set():
                    c.call("screenshot")
            return run

        alone, loaded = shared_rates(program, [], [take(c) for c in clients])
        bench = "14 control, screenshots, window (Xvfb)"
        shared_rate_rows(bench, f"ticks/s: no requests, {takers} clients taking screenshots "
                         "one after the other", "tick rate, screenshots / none", alone, loaded)
    finally:
        for c in clients:
            c.close()
        program.stop()


parts = {"roundtrip": bench_round_trip, "keyexpect": bench_key_expect,
         "subscribers": bench_subscribers, "idle": bench_idle, "idle-window": bench_idle_window,
         "sharedwork": bench_shared_work, "screenshots-window": bench_screenshots_window}
chosen = sys.argv[6].split(",") if len(sys.argv) > 6 else \
    ["roundtrip", "keyexpect", "subscribers", "idle", "sharedwork"]
try:
    for part in chosen:
        parts[part]()
finally:
    shutil.rmtree(work, ignore_errors=True)
