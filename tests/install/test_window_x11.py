#!/usr/bin/env python3
"""The installed program's window as a user meets it, on a bare X server (no window manager):
caption, place and size, size hints, window icon, and the lamps read from screenshots.

    test_window_x11.py <emulator> <folder of the installed libemul.so> <folder of the stand-in>
                  <emul_version helper> <emulator.xpm>

Three runs: the stand-in reporting status 0xFF (every lamp bit set, which is what the panel
assumes before its first snapshot, so no lamp is ever painted: black), the stand-in reporting
0x55 (a mix of green and red), and the real library (offline, then online; F1 toggles
Output 1; the host command ONLINE OFF takes it offline again).
"""
import os
import pathlib
import re
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import waiting  # noqa: E402

emulator, libdir, standin_dir, version_helper, xpm = sys.argv[1:6]

LEFT, TOP, WIDTH, HEIGHT = 253, 21, 577, 633
BLACK, RED, GREEN = (0, 0, 0), (255, 0, 0), (0, 255, 0)
DISPLAY_BACKGROUND = (211, 254, 114)
NAMES = {BLACK: "black", RED: "red", GREEN: "green"}
# Top-left corners of the 17 x 17 lamps in the client area; read at +8, +8.
LAMPS = {"Shape1": (424, 8), "Out1": (16, 32), "Out2": (16, 56), "Out3": (16, 80),
         "Out4": (16, 104), "rel1": (488, 80), "rel2": (488, 104)}
BITS = {"Shape1": 0x01, "Out1": 0x04, "Out2": 0x08, "Out3": 0x10, "Out4": 0x20, "rel1": 0x40,
        "rel2": 0x80}
# A point of the display right of its 20 characters: background once the window is painted.
DISPLAY_SPOT = (441, 122)
failures = []


class Failed(Exception):
    pass


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: {got!r}, expected {expected!r}")


def run(*args, env=None):
    return subprocess.run(args, check=True, capture_output=True, env=env).stdout


def wait_for(what, predicate, timeout=20.0):
    return waiting.wait_for(what, predicate, timeout, Failed)


def client_area():
    """The window's client area from a screenshot of the screen: (width, pixel(x, y))."""
    data = run("import", "-window", "root", "-crop", f"{WIDTH}x{HEIGHT}+{LEFT}+{TOP}",
               "+repage", "-depth", "8", "ppm:-")
    # Binary PPM: "P6", width, height, maximum value, one blank, then RGB bytes.
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    width = int(header.group(1))
    pixels = data[header.end():]

    def pixel(x, y):
        i = 3 * (y * width + x)
        return tuple(pixels[i:i + 3])

    return pixel


def lamps(pixel):
    return {name: pixel(x + 8, y + 8) for name, (x, y) in LAMPS.items()}


def shown(colours):
    return {name: NAMES.get(c, str(c)) for name, c in colours.items()}


def expected_caption(library_folder):
    """What the panel's caption must read with this library: its version texts, the
    information text from after its first carriage return."""
    env = dict(os.environ, LD_LIBRARY_PATH=library_folder)
    version, info = run(version_helper, env=env).split(b"\0")[:2]
    second = info.split(b"\r", 1)[1] if b"\r" in info else info
    return (f"Tavrik Terminal Emulator v{version.decode('cp1250')} "
            f"({second[:100].decode('cp1250')})")


def xdotool(*args):
    return run("xdotool", *args).decode()


def click(x, y):
    xdotool("mousemove", str(LEFT + x), str(TOP + y), "click", "1")


def start(env_changes):
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    env.update(env_changes)
    program = subprocess.Popen([emulator], env=env)

    def find():
        found = subprocess.run(["xdotool", "search", "--all", "--pid", str(program.pid),
                                "--name", "^Tavrik Terminal Emulator"],
                               capture_output=True, text=True).stdout.split()
        if program.poll() is not None:
            raise Failed(f"the program ended with {program.returncode}")
        return found

    window = wait_for("the window", find)[0]
    return program, window


def stop(program):
    program.terminate()
    program.wait(timeout=10)


def painted():
    return client_area()(*DISPLAY_SPOT) == DISPLAY_BACKGROUND


def check_window(window, caption):
    check("caption", run("xprop", "-id", window, "-notype", "_NET_WM_NAME").decode().strip(),
          f'_NET_WM_NAME = "{caption}"')
    info = run("xwininfo", "-id", window).decode()
    geometry = {key: int(value) for key, value in re.findall(
        r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)", info, re.M)}
    check("client area", geometry, {"Absolute upper-left X": LEFT, "Absolute upper-left Y": TOP,
                                     "Width": WIDTH, "Height": HEIGHT})
    # Not resizable: a window manager keeps the size between the minimum and the maximum.
    hints = run("xprop", "-id", window, "WM_NORMAL_HINTS").decode()
    check("minimum size", re.findall(r"minimum size: (\d+) by (\d+)", hints),
          [(str(WIDTH), str(HEIGHT))])
    check("maximum size", re.findall(r"maximum size: (\d+) by (\d+)", hints),
          [(str(WIDTH), str(HEIGHT))])
    # Not maximizable: the Motif hints offer neither the maximize function nor its button.
    motif = run("xprop", "-id", window, "-notype", "_MOTIF_WM_HINTS").decode()
    flags, functions, decorations = (int(v, 16) for v in re.findall(r"0x[0-9a-f]+", motif)[:3])
    MWM_HINTS_FUNCTIONS, MWM_HINTS_DECORATIONS, MWM_ALL = 0x1, 0x2, 0x1
    MWM_FUNC_MAXIMIZE, MWM_DECOR_MAXIMIZE = 0x10, 0x40
    for what, flag, value, bit in (("functions", MWM_HINTS_FUNCTIONS, functions,
                                    MWM_FUNC_MAXIMIZE),
                                   ("decorations", MWM_HINTS_DECORATIONS, decorations,
                                    MWM_DECOR_MAXIMIZE)):
        # With the "all" bit set, the other bits list what is taken away.
        offered = bool(value & bit) != bool(value & MWM_ALL)
        if not flags & flag or offered:
            failures.append(f"maximize is offered ({what} in {motif.strip()})")
    # The window's icon is ours: the 28 x 48 picture of emulator.xpm, pixel for pixel.
    icon = [int(v) for v in re.findall(r"\d+", run("xprop", "-id", window, "-notype", "32c",
                                                   "_NET_WM_ICON").decode())]
    # The picture as the project's own icon maker reads it (no image tool's decoding).
    sys.path.insert(0, str(pathlib.Path(xpm).resolve().parent.parent / "packaging"))
    import make_icons
    want = [(a << 24) | (r << 16) | (g << 8) | b
            for row in make_icons.read_xpm(xpm)[2] for r, g, b, a in row]
    # Fully transparent pixels carry no colour worth comparing.
    got = icon[2:2 + 28 * 48]
    check("window icon size", icon[:2], [28, 48])
    if [g if g >> 24 else 0 for g in got] != [w if w >> 24 else 0 for w in want]:
        failures.append("the window icon differs from emulator.xpm")


def step(what, action):
    try:
        action()
    except (Failed, OSError, subprocess.SubprocessError) as e:
        failures.append(f"{what}: {e}")


# 1. Nothing painted the lamps yet: black, and they stay so while the panel refreshes.
def run_unpainted():
    program, window = start({"LD_LIBRARY_PATH": standin_dir, "STANDIN_STATUS": "0xFF"})
    try:
        check("caption over the stand-in (LD_LIBRARY_PATH)",
              xdotool("getwindowname", window).strip(), expected_caption(standin_dir))
        wait_for("the first paint", painted)
        black = {name: "black" for name in LAMPS}
        for _ in range(5):
            colours = shown(lamps(client_area()))
            if colours != black:
                failures.append(f"lamps before their first paint: {colours}")
                break
            time.sleep(0.1)
    finally:
        stop(program)


# 2. Each lamp shows its own bit of the status word.
def run_mixed():
    status = 0x55
    program, _ = start({"LD_LIBRARY_PATH": standin_dir, "STANDIN_STATUS": hex(status)})
    expected = {name: "green" if status & bit else "red" for name, bit in BITS.items()}
    try:
        wait_for(f"the lamps of status {status:#x}", lambda: shown(lamps(client_area())) == expected)
    except Failed as e:
        failures.append(f"{e}: last seen {shown(lamps(client_area()))}")
    finally:
        stop(program)


# 3. The real library.
def run_real():
    caption = expected_caption(libdir)
    if caption == expected_caption(standin_dir):
        failures.append("the stand-in and the library give the same caption")
    program, window = start({})
    seen = []

    def online():
        colours = lamps(client_area())
        seen.append(colours["Shape1"])
        return colours["Shape1"] == GREEN and colours

    try:
        check_window(window, caption)
        colours = wait_for("the terminal to go online", online)
        before = {NAMES.get(c, str(c)) for c in seen[:-1]}
        if not before <= {"black", "red"}:
            failures.append(f"Online lamp before going online: {before}")
        print(f"Online lamp until online: {[NAMES.get(c, str(c)) for c in seen]}")
        check("lamps once online", shown(colours), {name: "green" if name == "Shape1" else "red"
                                                    for name in LAMPS})

        wait_for("the window to take the keyboard",
                 lambda: xdotool("getwindowfocus").strip() == window)
        xdotool("key", "F1")
        wait_for("Output 1 on after F1", lambda: lamps(client_area())["Out1"] == GREEN)
        check("other outputs after F1", shown(lamps(client_area()))["Out2"], "red")

        # A host command through Com1: the Online lamp follows the terminal's flag.
        click(72 + 50, 176 + 10)
        xdotool("type", "--delay", "20", "ONLINE OFF")
        click(488 + 30, 174 + 12)
        wait_for("the Online lamp red after ONLINE OFF",
                 lambda: lamps(client_area())["Shape1"] == RED)
        check("Output 1 after ONLINE OFF", shown(lamps(client_area()))["Out1"], "green")
    finally:
        stop(program)


# The X server resets whenever its last client leaves, and refuses connections meanwhile;
# a client that stays connected keeps it up between the runs.
keeper = subprocess.Popen(["xprop", "-root", "-spy"], stdout=subprocess.DEVNULL)
try:
    step("lamps before the first paint", run_unpainted)
    step("lamps of a mixed status", run_mixed)
    step("the real library", run_real)
finally:
    keeper.terminate()
    keeper.wait()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all window checks passed")
