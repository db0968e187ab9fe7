#!/usr/bin/env python3
"""The long run: the real program with the real library on a bare X server, driven by random
operator actions through real X events (xdotool) for a given time. Seeded, so a run can be
replayed (timing still varies a little with the machine).

    test_longrun.py <emulator> <logcount shim .so> <seconds> [seed]

Fails when the program dies, exits with an error or prints a sanitizer report. Reports the
resident memory at the start and the end, and how much of the growth the transmit logs
account for (counted by the preloaded shim from what the library handed out).
"""
import atexit
import ctypes
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

emulator, shim, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
LEFT, TOP = 253, 21  # the client area without a window manager

# Centres of the controls, in client coordinates.
INPUTS = [(96 + 10, y + 8) for y in (32, 56, 80, 104)]
FIELDS = [((72 + 150, 176 + 10), (488 + 36, 174 + 12)),   # Edit1, OK 1
          ((72 + 150, 208 + 10), (488 + 36, 206 + 12)),   # Edit2, OK 2
          ((72 + 150, 240 + 10), (488 + 36, 238 + 12))]   # Edit3, OK Int.
REACTIVATE = (240 + 68, 136 + 12)
ABOUT = (480 + 37, 32 + 12)
DISPLAY = (176 + 137, 32 + 50)
KEYS = ["F1", "F2", "F3", "F4", "F5", "F8", "F9", "F10", "F12", "Up", "Down", "Left", "Right",
        "Return", "BackSpace", "Escape", "Tab", "Delete", "space", "a", "Z", "5", "ctrl+a",
        "shift+F1", "alt+x", "Home", "End"]
COMMANDS = ["OUT 1 ON", "OUT 2 OFF", "OUT 3 ON", "OUT 4 on", "TEXT 1 0 hello", "TEXT 3 5 world",
            "TEXT 9 0 x", "RELAY 2 300", "RELAY 1 ON", "RELAY 1 OFF", "RELAY 2 60000",
            "INPUTS?", "VERSION?", "CLS", "CURSOR 2 3", "CURSOR OFF", "CURSOR ON",
            "ONLINE OFF", "ONLINE ON", "SEND COM2 ping", "SEND INT trace me", "bogus", ""]

rnd = random.Random(seed)
failures = []


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True).stdout


def click(pos):
    xdotool("mousemove", str(LEFT + pos[0]), str(TOP + pos[1]), "click", "1")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def logcount(path):
    try:
        with open(path) as f:
            snapshots, nbytes, lines = map(int, f.read().split())
            return snapshots, nbytes, lines
    except (FileNotFoundError, ValueError):
        return 0, 0, 0


def random_text():
    kind = rnd.randrange(4)
    if kind == 0:
        return rnd.choice(COMMANDS)
    if kind == 1:
        return "".join(rnd.choice("abcXYZ019 .,:;-_#*?") for _ in range(rnd.randrange(1, 60)))
    if kind == 2:
        return "TEXT %d %d %s" % (rnd.randrange(5), rnd.randrange(22), "w" * rnd.randrange(30))
    return "RELAY %d %d" % (rnd.randrange(1, 3), rnd.randrange(1, 2000))


def close_window(window_id):
    """Asks the window to close as a window manager would (WM_DELETE_WINDOW)."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x.XOpenDisplay(None)
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window_id
    event.client.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x.XFlush(ctypes.c_void_p(display))
    x.XCloseDisplay(ctypes.c_void_p(display))


work = tempfile.mkdtemp(prefix="longrun-")
atexit.register(shutil.rmtree, work, ignore_errors=True)
count_path = os.path.join(work, "logcount")
stderr_path = os.path.join(work, "stderr")
# A runtime folder of its own, for the links and for Qt, which would otherwise make one in
# the shared temporary folder and leave it there.
runtime = os.path.join(work, "runtime")
os.mkdir(runtime, 0o700)
env = dict(os.environ, LD_PRELOAD=shim, TAVRIK_LOGCOUNT=count_path, XDG_RUNTIME_DIR=runtime)
with open(stderr_path, "w") as stderr:
    program = subprocess.Popen([emulator], env=env, stderr=stderr)


def alive():
    return program.poll() is None


def wait_for(what, predicate, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        if not alive():
            raise SystemExit(f"the program ended while waiting for {what}")
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def about_box():
    click(ABOUT)
    box = wait_for("the About box", lambda: xdotool("search", "--name", "^About...$", check=False).split())[0]
    time.sleep(rnd.uniform(0.05, 0.3))
    how = rnd.randrange(3)
    if how < 2:
        xdotool("windowfocus", "--sync", box, check=False)
        xdotool("key", "Return" if how == 0 else "Escape")
    else:
        # Its one button, centred at the bottom of the box.
        geometry = xdotool("getwindowgeometry", box)
        px, py = map(int, re.search(r"Position: (-?\d+),(-?\d+)", geometry).groups())
        w, h = map(int, re.search(r"Geometry: (\d+)x(\d+)", geometry).groups())
        xdotool("mousemove", str(px + w // 2), str(py + h - 25), "click", "1")
    wait_for("the About box to close",
             lambda: not xdotool("search", "--name", "^About...$", check=False).split())


actions = {"key": 0, "type": 0, "input": 0, "field": 0, "reactivate": 0, "display": 0, "about": 0}
try:
    window = int(wait_for("the window",
                          lambda: xdotool("search", "--name", "^Tavrik Terminal Emulator", check=False).split())[0])
    time.sleep(2.0)  # the terminal goes online and the first repaints settle
    rss_start = rss_kib(program.pid)
    count_start = logcount(count_path)
    start = time.monotonic()
    while time.monotonic() - start < seconds and alive():
        roll = rnd.random()
        if roll < 0.35:
            actions["key"] += 1
            xdotool("key", "--delay", "15", *[rnd.choice(KEYS) for _ in range(rnd.randrange(1, 6))])
        elif roll < 0.50:
            actions["type"] += 1
            xdotool("type", "--delay", "15", "--", random_text())
        elif roll < 0.62:
            actions["input"] += 1
            click(rnd.choice(INPUTS))
        elif roll < 0.90:
            actions["field"] += 1
            field, ok = rnd.choice(FIELDS)
            click(field)
            xdotool("type", "--delay", "10", "--", random_text())
            click(ok)
        elif roll < 0.94:
            actions["reactivate"] += 1
            click(REACTIVATE)
        elif roll < 0.97:
            actions["display"] += 1
            click(DISPLAY)
        else:
            actions["about"] += 1
            about_box()
        time.sleep(rnd.uniform(0, 0.05))
    if not alive():
        raise SystemExit("the program died during the run")
    time.sleep(1.0)
    rss_end = rss_kib(program.pid)
    count_end = logcount(count_path)
    elapsed = time.monotonic() - start

    snapshots = count_end[0] - count_start[0]
    logged_bytes = count_end[1] - count_start[1]
    logged_lines = count_end[2] - count_start[2]
    # The logs keep the raw bytes and one 8-byte line end offset per line.
    log_kib = (logged_bytes + 8 * logged_lines) / 1024
    growth = rss_end - rss_start
    print(f"seed {seed}, {elapsed:.0f} s, {sum(actions.values())} actions: "
          + ", ".join(f"{k} {v}" for k, v in actions.items()))
    print(f"snapshots {snapshots} ({snapshots / elapsed:.0f}/s), logged {logged_bytes} bytes "
          f"in {logged_lines} lines")
    print(f"VmRSS start {rss_start} KiB, end {rss_end} KiB, growth {growth} KiB; "
          f"logs account for {log_kib:.0f} KiB; growth apart from the logs {growth - log_kib:.0f} KiB")

    close_window(window)
    try:
        code = program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise SystemExit("the program did not end after its window was closed")
    if code != 0:
        failures.append(f"the program exited with {code}")
except (SystemExit, subprocess.CalledProcessError) as e:
    failures.append(str(e))
finally:
    killed = alive()
    if killed:
        program.kill()
        program.wait()
    with open(stderr_path, errors="replace") as f:
        err = f.read()
    if re.search(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: \w+Sanitizer", err):
        failures.append("sanitizer report:\n" + err[-6000:])
    if not killed and program.returncode is not None and program.returncode < 0:
        failures.append(f"the program was killed by signal {-program.returncode}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("long run passed")
