#!/usr/bin/env python3
"""The whole program with the real library on a bare X server, its ports driven by real
clients (pyserial on the pseudo-terminals, sockets on TCP links) and real X events.

    test_links_x11.py <emulator> <case>

Every case has a temporary XDG_RUNTIME_DIR of its own, so cases run side by side.
"""
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import serial

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import waiting  # noqa: E402

emulator, case = sys.argv[1], sys.argv[2]
LEFT, TOP = 253, 21  # where the window's client area stands without a window manager
runtime = tempfile.mkdtemp(prefix="links-x11-")
os.chmod(runtime, 0o700)
ENV = dict(os.environ, XDG_RUNTIME_DIR=runtime)
programs = []


def fail(message):
    raise AssertionError(message)


def wait_for(what, predicate, timeout=30.0):
    return waiting.wait_for(what, predicate, timeout)


class Program:
    """One running emulator with its start lines read."""

    def __init__(self, *args, preexec_fn=None):
        self.process = subprocess.Popen([emulator, *args], env=ENV, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn)
        programs.append(self)
        self.lines = [self.process.stdout.readline().rstrip("\n") for _ in range(3)]
        if not all(self.lines):
            fail(f"no start lines: {self.lines} {self.process.stderr.read()}")
        self.stderr_lines = []
        self.reader = threading.Thread(target=self._read_stderr, daemon=True)
        self.reader.start()

    def _read_stderr(self):
        for line in self.process.stderr:
            self.stderr_lines.append(line.rstrip("\n"))

    def link(self, port):
        """The stable path of a port's pseudo-terminal, from its start line."""
        match = re.search(r"\(linked as (.*)\)", self.lines[port])
        if not match:
            fail(f"no stable path in {self.lines[port]!r}")
        return match.group(1)

    def tcp_port(self, port):
        match = re.search(r"TCP 127\.0\.0\.1:(\d+)", self.lines[port])
        if not match:
            fail(f"no TCP port in {self.lines[port]!r}")
        return int(match.group(1))

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.process.wait(timeout=30)


def open_port(path, timeout=20.0):
    return serial.Serial(path, 115200, timeout=timeout)


def read_line(port, what):
    line = port.readline()
    if not line.endswith(b"\r\n"):
        fail(f"{what}: got {line!r}")
    return line[:-2]


def read_lines(port, count, what):
    """count lines, read in bulk (pyserial's readline reads a byte at a time)."""
    lines, buffer = [], b""
    while len(lines) < count:
        chunk = port.read(max(1, port.in_waiting))
        if not chunk:
            fail(f"{what}: {len(lines)} lines of {count}, then nothing")
        buffer += chunk
        *complete, buffer = buffer.split(b"\r\n")
        lines.extend(complete)
    return lines


def command(port, text, what=None):
    port.write(text.encode() + b"\r\n")
    return read_line(port, what or text)


def wait_online(com1):
    # Commands get "ERR busy" during the terminal's start-up second.
    wait_for("the terminal to be ready", lambda: command(com1, "VERSION?") == b"OK VERSION 1.0")


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True).stdout


def window_id():
    return wait_for("the window", lambda: xdotool("search", "--name", "^Tavrik Terminal Emulator",
                                                  check=False).split())[0]


def pixel(x, y):
    out = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{LEFT + x}+{TOP + y}", "-depth", "8",
                          "txt:-"],
                         check=True, capture_output=True, text=True).stdout
    match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
    return tuple(int(v) for v in match.groups())


def crop(x, y, w, h):
    return subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{LEFT + x}+{TOP + y}", "rgb:-"],
                          check=True, capture_output=True).stdout


# The cases ------------------------------------------------------------------------------

def case_com1_lamp():
    """A host on the com1 link switches Output 2: the answer comes back, the lamp turns green."""
    program = Program()
    window_id()
    with open_port(program.link(0)) as com1:
        wait_online(com1)
        OUT2 = (16 + 8, 56 + 8)
        wait_for("Output 2 red", lambda: pixel(*OUT2) == (255, 0, 0))
        if command(com1, "OUT 2 ON") != b"OK":
            fail("OUT 2 ON not answered OK")
        wait_for("Output 2 green", lambda: pixel(*OUT2) == (0, 255, 0))
        if command(com1, "OUT 9 ON") != b"ERR out of range":
            fail("OUT 9 ON not refused")
    if program.stop() != 0:
        fail("no clean exit on SIGTERM")


def case_typed_line():
    """A line typed in the window reaches the host on Com1; the int link sees the keys."""
    program = Program()
    window = window_id()
    wait_for("the window to take the keyboard", lambda: xdotool("getwindowfocus", check=False).strip() == window)
    with open_port(program.link(0)) as com1, open_port(program.link(2)) as internal:
        wait_online(com1)
        xdotool("type", "--delay", "30", "hello 42")
        xdotool("key", "Return")
        if read_line(com1, "typed line") != b"hello 42":
            fail("typed line did not arrive")
        traced = []
        while b"KEY 13" not in traced:
            traced.append(read_line(internal, f"trace after {traced}"))
        if b"KEY 104" not in traced:
            fail(f"internal port trace lacks the keys: {traced}")


def case_com2_echo_display():
    """Com2 text from a device is echoed back and shown on the display's line 2."""
    program = Program()
    window_id()
    with open_port(program.link(0)) as com1, open_port(program.link(1)) as com2:
        wait_online(com1)
        row2 = (176 + 4, 32 + 42, 200, 21)
        before = crop(*row2)
        com2.write(b"WEIGHT 12.5 kg\r\n")
        if read_line(com2, "echo") != b"WEIGHT 12.5 kg":
            fail("Com2 text not echoed")
        after = wait_for("line 2 to change", lambda: (c := crop(*row2)) != before and c)
        if len(set(after)) < 2:
            fail("line 2 is blank")


def case_tcp():
    """TCP links: one client at a time, a second one gets 'busy'; a client may come back."""
    program = Program("--com1", "tcp:0", "--com2", "none", "--int", "tcp:0,raw")
    if not program.lines[1] == "Com2: no link":
        fail(f"start line of no link: {program.lines[1]!r}")
    window_id()
    port = program.tcp_port(0)
    first = socket.create_connection(("127.0.0.1", port), timeout=20)
    reader = first.makefile("rb")

    def ask(text):
        first.sendall(text.encode() + b"\n")
        return reader.readline()

    wait_for("the terminal to be ready", lambda: ask("VERSION?") == b"OK VERSION 1.0\r\n")
    second = socket.create_connection(("127.0.0.1", port), timeout=20)
    got = second.makefile("rb").read()
    if got != b"busy\r\n":
        fail(f"second client got {got!r}")
    if ask("INPUTS?") != b"OK INPUTS 0000\r\n":
        fail("first client lost its link to the second")
    reader.close()
    first.close()
    # Once the first is gone (the program may take a moment to see it), the next client is
    # served; no stale burst reaches it.
    def served():
        client = socket.create_connection(("127.0.0.1", port), timeout=20)
        client.sendall(b"CURSOR ON\r\n")
        answer = client.makefile("rb").readline()
        client.close()
        if answer not in (b"OK\r\n", b"busy\r\n"):
            fail(f"client after reconnect got {answer!r}")
        return answer == b"OK\r\n"

    wait_for("a new client to be served", served)


def case_reconnect():
    """A client that leaves and comes back gets nothing of what was sent while it was away."""
    program = Program()
    window_id()
    with open_port(program.link(0)) as com1:
        wait_online(com1)
        with open_port(program.link(1)) as com2:
            com2.write(b"first\n")
            if read_line(com2, "first echo") != b"first":
                fail("first echo")
        time.sleep(0.5)  # the close is seen through inotify, not at once
        if command(com1, "SEND COM2 while away") != b"OK":
            fail("SEND COM2 not answered")
        time.sleep(0.5)
        with open_port(program.link(1)) as com2:
            time.sleep(0.5)
            if command(com1, "SEND COM2 back again") != b"OK":
                fail("SEND COM2 not answered")
            got = read_line(com2, "after reconnect")
            if got != b"back again":
                fail(f"reconnected client got {got!r} first")


def case_flood():
    """1 MiB of lines written to Com2 as fast as the link takes them come back exactly once
    each, in order."""
    program = Program()
    window_id()
    with open_port(program.link(0)) as com1:
        wait_online(com1)
    lines = [b"line %06d %s" % (i, b"x" * (i % 40)) for i in range(40000)]
    data = b"".join(line + b"\r\n" for line in lines)
    while len(data) < 1024 * 1024:
        lines.append(b"line %06d" % len(lines))
        data += lines[-1] + b"\r\n"
    with open_port(program.link(1), timeout=60) as com2:
        writer = threading.Thread(target=lambda: com2.write(data))
        writer.start()
        received = []
        buffer = b""
        deadline = time.monotonic() + 240
        while len(received) < len(lines) and time.monotonic() < deadline:
            buffer += com2.read(max(1, com2.in_waiting))
            *complete, buffer = buffer.split(b"\r\n")
            received.extend(complete)
        writer.join()
    if received != lines:
        first_bad = next((i for i, (a, b) in enumerate(zip(received, lines)) if a != b), len(received))
        fail(f"{len(received)} of {len(lines)} lines back; first difference at {first_bad}")
    if any("lost" in line for line in program.stderr_lines):
        fail(f"loss reported: {program.stderr_lines}")

    # Commands at full speed on Com1: every answer on Com1 and every trace on the internal
    # port (longer than the commands) comes back, in order.
    count = 20000
    with open_port(program.link(0), timeout=60) as com1, open_port(program.link(2), timeout=60) as internal:
        commands = [b"TEXT 3 0 %05d" % i for i in range(count)]
        writer = threading.Thread(target=lambda: com1.write(b"".join(c + b"\n" for c in commands)))
        writer.start()
        traces = []
        tracer = threading.Thread(target=lambda: traces.extend(read_lines(internal, count, "traces")))
        tracer.start()
        answers = read_lines(com1, count, "answers")
        tracer.join(120)
        writer.join()
    if answers != [b"OK"] * count:
        fail(f"answers: {sum(a == b'OK' for a in answers)} OK of {count}")
    if traces != [b"CMD " + c + b" -> OK" for c in commands]:
        fail(f"{len(traces)} traces of {count}, or out of order")


def case_nul():
    """NUL bytes are dropped, counted on stderr, and the rest of the line goes through."""
    program = Program()
    window_id()
    with open_port(program.link(0)) as com1, open_port(program.link(1)) as com2:
        wait_online(com1)
        com2.write(b"a\x00b\x00c\r\n")
        if read_line(com2, "echo") != b"abc":
            fail("NUL not dropped")
        wait_for("the NUL notice", lambda: any("Com2: 2 NUL" in line for line in program.stderr_lines))


def case_long_line():
    """A 1 MiB line without a line end goes on in 64 KiB pieces, each cut by the library."""
    program = Program()
    window_id()
    with open_port(program.link(0)) as com1, open_port(program.link(1)) as com2, \
            open_port(program.link(2)) as internal:
        wait_online(com1)
        com2.write(b"y" * (1024 * 1024))
        # Each echo of 4096 bytes is longer than a snapshot, so the library hands it out in
        # snapshot-sized parts, and the link passes each part on as its log shows it: a line.
        echoed = b""
        parts = []
        while len(echoed) < 16 * 4096:
            parts.append(read_line(com2, f"echo after {len(echoed)} bytes"))
            echoed += parts[-1]
        if echoed != b"y" * (16 * 4096) or max(len(p) for p in parts) > 2047:
            fail(f"echoes: {[len(p) for p in parts]}")
        # The start-up's and the commands' traces come first.
        traced = []
        while len(traced) < 16:
            line = read_line(internal, f"trace after {len(traced)} cuts")
            if line.startswith(b"RX "):
                traced.append(line)
        if traced != [b"RX COM2 CUT TO 4096 BYTES"] * 16:
            fail(f"trace: {traced[:3]}")
        com2.write(b"short\n")
        if read_line(com2, "after the long line") != b"short":
            fail("link not usable after the long line")


def case_instances():
    """A second instance links its ports under /2/ and leaves the first one's alone; links go
    away on SIGTERM and SIGINT; links of a killed instance are replaced."""
    base = os.path.join(runtime, "tavrik-terminal")
    first = Program()
    second = Program()
    for port, name in enumerate(["com1", "com2", "int"]):
        if first.link(port) != os.path.join(base, name):
            fail(f"first instance: {first.lines[port]}")
        if second.link(port) != os.path.join(base, "2", name):
            fail(f"second instance: {second.lines[port]}")
    with open_port(first.link(0)) as a, open_port(second.link(0)) as b:
        wait_online(a)
        wait_online(b)
        if command(a, "OUT 1 ON") != b"OK" or command(b, "INPUTS?") != b"OK INPUTS 0000":
            fail("instances not both answering")
    if second.stop(signal.SIGINT) != 0:
        fail("second instance: no clean exit on SIGINT")
    if os.path.exists(os.path.join(base, "2")):
        fail(f"second instance's folder left: {os.listdir(os.path.join(base, '2'))}")
    if not os.path.exists(first.link(0)):
        fail("first instance's link removed by the second")
    # A killed instance leaves its links; the next instance replaces them.
    old = os.readlink(first.link(0))
    first.stop(signal.SIGKILL)
    if not os.path.islink(os.path.join(base, "com1")):
        fail("killed instance left no link (test assumption)")
    third = Program()
    if third.link(0) != os.path.join(base, "com1"):
        fail(f"stale folder not taken over: {third.lines[0]}")
    with open_port(third.link(0)) as c:
        wait_online(c)
    if third.stop() != 0:
        fail("third instance: no clean exit on SIGTERM")
    left = sorted(os.listdir(base))
    if left:
        fail(f"left behind: {left} (old link pointed to {old})")


def case_serial():
    """A serial link on one end of a virtual null-modem pair (socat): missing at start, it is
    reported and opened once it appears; gone, it is reported and opened again when back.
    The raw link on the internal port passes each read on as one text."""
    device, host_end = os.path.join(runtime, "dev-terminal"), os.path.join(runtime, "dev-host")

    def null_modem():
        pair = subprocess.Popen(["socat", f"pty,raw,echo=0,link={device}",
                                 f"pty,raw,echo=0,link={host_end}"], stderr=subprocess.DEVNULL)
        wait_for("the null-modem pair", lambda: os.path.exists(device) and os.path.exists(host_end))
        return pair

    program = Program("--com1", f"serial:{device}:9600", "--com2", "none", "--int", "pty,raw")
    if program.lines[0] != f"Com1: serial port {device}, 9600 bit/s":
        fail(f"start line: {program.lines[0]!r}")
    wait_for("the missing device notice",
             lambda: any("cannot open serial port" in line for line in program.stderr_lines))
    pair = null_modem()
    try:
        with open_port(host_end) as host:
            wait_for("the terminal on the serial port", lambda: (host.write(b"VERSION?\r\n"), host.readline())[1]
                     == b"OK VERSION 1.0\r\n")
        pair.terminate()
        pair.wait()
        wait_for("the lost device notice",
                 lambda: any("went away" in line for line in program.stderr_lines))
        pair = null_modem()
        with open_port(host_end) as host:
            wait_for("the terminal on the serial port again",
                     lambda: (host.write(b"INPUTS?\r\n"), host.readline())[1] == b"OK INPUTS 0000\r\n")
        if not any(line.endswith("open") for line in program.stderr_lines):
            fail(f"no reopen notice: {program.stderr_lines}")
        with open_port(program.link(2)) as internal:
            internal.write(b"OUT 3 ON\r")
            got = b""
            while not got.endswith(b"SVC OUT 3 ON -> OK\r\n"):
                more = internal.read(1)
                if not more:
                    fail(f"internal port: {got!r}")
                got += more
    finally:
        pair.terminate()
        pair.wait()


def case_bad_options():
    """Bad options and an unwritable recording folder: exit status 2 and one line naming them."""
    blocker = os.path.join(runtime, "a-file")
    open(blocker, "w").close()
    planted = os.path.join(runtime, "planted")
    os.makedirs(planted)
    os.symlink(blocker, os.path.join(planted, "com2.log"))
    open_to_all = os.path.join(runtime, "open-to-all")
    os.makedirs(open_to_all)
    os.chmod(open_to_all, 0o777)
    cases = [
        (["--record", planted], "com2.log: is a symbolic link"),
        (["--record", open_to_all], "other users may write to it"),
        (["--com1", "tcp:99999"], "--com1"),
        (["--com2", "usb"], "--com2"),
        (["--int"], "--int"),
        (["--speed", "9600"], "speed"),
        (["--record", os.path.join(blocker, "sub")], "--record"),
        (["--record", blocker], "--record"),
        (["--log-limit", "0"], "--log-limit: size 0 out of range"),
        (["--log-limit", "lots"], "--log-limit: bad size"),
        (["--log-limit", "99999999999T"], "--log-limit: size 99999999999T out of range"),
    ]
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    cases.append((["--com1", f"tcp:{busy.getsockname()[1]}"], "--com1"))
    for args, name in cases:
        result = subprocess.run([emulator, *args], env=ENV, capture_output=True, text=True, timeout=60)
        lines = result.stderr.splitlines()
        if result.returncode != 2 or len(lines) != 1 or name not in lines[0]:
            fail(f"{args}: status {result.returncode}, stderr {result.stderr!r}")
        if result.stdout:
            fail(f"{args}: printed {result.stdout!r}")
    # --help and --version need no display.
    env = {k: v for k, v in ENV.items() if k != "DISPLAY"}
    for args, expect in ((["--help"], "--record <DIR>"), (["--help"], "--log-limit <SIZE>"), (["--version"], "library 1.0")):
        result = subprocess.run([emulator, *args], env=env, capture_output=True, text=True, timeout=60)
        if result.returncode != 0 or expect not in result.stdout or result.stderr:
            fail(f"{args}: status {result.returncode}, {result.stdout!r} {result.stderr!r}")


def case_recording():
    """Every port's traffic both ways in DIR/<port>.log, a line each, including what the OK
    buttons send."""
    record = os.path.join(runtime, "rec", "sub")
    program = Program("--record", record)
    window = window_id()
    with open_port(program.link(0)) as com1, open_port(program.link(1)) as com2:
        wait_online(com1)
        command(com1, "TEXT 0 0 \x01\\")
        com2.write("Čas\r\n".encode("cp1250"))
        read_line(com2, "echo")
        # The Com2 field and its OK button.
        xdotool("mousemove", str(LEFT + 200), str(TOP + 218), "click", "1")
        xdotool("type", "--delay", "30", "from field")
        xdotool("mousemove", str(LEFT + 520), str(TOP + 218), "click", "1")
        if read_line(com2, "field echo") != b"from field":
            fail("field text not echoed")
    program.stop()
    stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"

    def entries(name):
        with open(os.path.join(record, name), encoding="utf-8") as f:
            lines = f.read().split("\n")
        if lines[-1] != "":
            fail(f"{name} does not end with a line end")
        out = []
        for line in lines[:-1]:
            match = re.fullmatch(stamp + r" ([<>!]) (.*)", line)
            if not match:
                fail(f"{name}: bad line {line!r}")
            out.append((match.group(1), match.group(2)))
        return out

    com1_log = entries("com1.log")
    if ("<", "OK VERSION 1.0") not in com1_log or (">", "VERSION?") not in com1_log:
        fail(f"com1.log: {com1_log[:6]}")
    if com1_log[-2:] != [(">", "TEXT 0 0 \\x01\\x5C"), ("<", "OK")]:
        fail(f"com1.log ends {com1_log[-2:]}")
    com2_log = entries("com2.log")
    if com2_log != [(">", "Čas"), ("<", "Čas"), (">", "from field"), ("<", "from field")]:
        fail(f"com2.log: {com2_log}")
    int_log = entries("int.log")
    if ("<", "CMD VERSION? -> OK VERSION 1.0") not in int_log or int_log[0] != ("<", "START 1.0"):
        fail(f"int.log: {int_log[:4]}")


def case_recording_full_disk():
    """A recording that cannot be written any more (a full disk, here a file size limit): one
    line on stderr, and the terminal goes on answering."""
    record = os.path.join(runtime, "rec")
    os.makedirs(record)

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    program = Program("--record", record, preexec_fn=small_files)
    window_id()
    with open_port(program.link(0)) as com1:
        wait_online(com1)
        for _ in range(100):
            if command(com1, "CURSOR ON") != b"OK":
                fail("no answer after the recording failed")
    notices = [line for line in program.stderr_lines if line.startswith("emulator: recording")]
    if len(notices) != 1 or "recording stopped: cannot write" not in notices[0]:
        fail(f"notices: {program.stderr_lines}")
    if program.stop() != 0:
        fail("no clean exit")


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}

try:
    CASES[case]()
    print(f"PASS {case}")
except AssertionError as error:
    print(f"FAIL {case}: {error}")
    for program in programs:
        print("  stderr:", program.stderr_lines if hasattr(program, "stderr_lines") else "")
    sys.exitcode = 1
    status = 1
else:
    status = 0
finally:
    for program in programs:
        if program.process.poll() is None:
            program.process.kill()
            program.process.wait()
    shutil.rmtree(runtime, ignore_errors=True)
sys.exit(status)
