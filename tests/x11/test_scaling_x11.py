#!/usr/bin/env python3
"""The window at 200 % (QT_SCALE_FACTOR=2, and a screen of 192 dots per inch, which gives a
device pixel ratio of 2) against the same window at 100 %, over the real library, on one
private X server big enough for both:

    XVFB_SCREEN=2560x1600x24 xvfb-run.sh python3 test_scaling_x11.py <emulator>

Both runs get the same operator actions. Then, region by region (lamps, display, logs,
fields, buttons, check boxes, captions): the 200 % shot has exactly twice the size and place,
matches the 100 % shot scaled up within a tolerance (and clearly better than the same region
shifted by a few pixels, so that a cut or moved part shows), the lamps have their colours and
four times their area, and text is sharp: it has detail finer than a 100 % pixel, which a
smooth upscale of the 100 % shot lacks.
"""
import atexit
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import waiting  # noqa: E402

LEFT, TOP, WIDTH, HEIGHT = 253, 21, 577, 633
GREEN, RED = (0, 255, 0), (255, 0, 0)
failures = []

# Regions in the window's logical coordinates (x, y, width, height), from the form.
DISPLAY = (176, 32, 274, 100)
# The display's clock line changes every second: left out of every comparison.
CLOCK_LINE = (176, 53, 274, 24)
LAMPS = {"Online": (424, 8), "Output 1": (16, 32), "Output 2": (16, 56), "Output 3": (16, 80),
         "Output 4": (16, 104), "Relay 1": (488, 80), "Relay 2": (488, 104)}
REGIONS = {
    "display title line": (176, 32, 274, 21),
    "display lines 2-3": (176, 77, 274, 55),
    "Com1 TX log": (72, 272, 489, 105),
    "Com2 TX log": (72, 392, 489, 105),
    "Int. port TX log": (72, 512, 489, 105),
    "Com1 RX field": (72, 176, 401, 21),
    "OK 1 button": (488, 174, 73, 25),
    "Reactivate Keyboard button": (240, 136, 137, 25),
    "About button": (480, 32, 75, 25),
    "Input 1-4 check boxes": (96, 32, 73, 89),
    "Output captions": (40, 32, 45, 89),
    "port captions": (0, 172, 72, 452),
    "Digital IO and Display captions": (16, 6, 210, 18),
}
for name, (x, y) in LAMPS.items():
    REGIONS[f"{name} lamp"] = (x, y, 17, 17)
# Largest mean grey difference of a region, 0-1, between 200 % and 100 % scaled up.
TOLERANCE = 0.07
# Text regions whose sharpness is measured.
SHARP = ["display title line", "display lines 2-3", "Int. port TX log", "port captions",
         "OK 1 button", "Output captions", "Input 1-4 check boxes"]


class Failed(Exception):
    pass


class Shot:
    """A screenshot of the window's client area at scale s: rgb(x, y) in device pixels."""

    def __init__(self, scale, data=None):
        self.scale = scale
        w, h = WIDTH * scale, HEIGHT * scale
        if data is None:
            data = subprocess.run(["import", "-window", "root", "-crop",
                                   f"{w}x{h}+{LEFT * scale}+{TOP * scale}", "+repage", "-depth",
                                   "8", "ppm:-"], check=True, capture_output=True).stdout
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        self.width, self.height = int(header.group(1)), int(header.group(2))
        self.pixels = data[header.end():]
        self.raw = data

    def rgb(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])

    def grey(self, x, y):
        i = 3 * (y * self.width + x)
        p = self.pixels
        return (299 * p[i] + 587 * p[i + 1] + 114 * p[i + 2]) / 1000.0

    def masked_equal(self, other):
        """Equal outside the clock line."""
        s = self.scale
        cx, cy, cw, ch = (v * s for v in CLOCK_LINE)
        row = 3 * self.width
        for y in range(self.height):
            a = self.pixels[y * row:(y + 1) * row]
            b = other.pixels[y * row:(y + 1) * row]
            if a == b:
                continue
            if cy <= y < cy + ch:
                if a[:3 * cx] == b[:3 * cx] and a[3 * (cx + cw):] == b[3 * (cx + cw):]:
                    continue
            return False
        return True


def run(*args, env=None):
    return subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout


def wait_for(what, predicate, timeout=30.0):
    return waiting.wait_for(what, predicate, timeout, Failed)


def session(scale, by_screen=False):
    """The program at this scale, driven to a settled screen; its screenshot. The scale comes
    from QT_SCALE_FACTOR, or with by_screen from the screen's 96 x scale dots per inch."""
    runtime = tempfile.mkdtemp(prefix="scaling-runtime-")
    atexit.register(shutil.rmtree, runtime, ignore_errors=True)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    if by_screen:
        subprocess.run(["xrdb", "-merge"], input=f"Xft.dpi: {96 * scale}\n", text=True,
                       check=True)
    else:
        env["QT_SCALE_FACTOR"] = str(scale)
    program = subprocess.Popen([emulator], env=env)

    def click(x, y):
        run("xdotool", "mousemove", str((LEFT + x) * scale), str((TOP + y) * scale), "click", "1")

    def lamp(name):
        x, y = LAMPS[name]
        return Shot(scale).rgb((x + 8) * scale, (y + 8) * scale)

    def send(command):
        click(72 + 50, 176 + 10)
        run("xdotool", "type", "--delay", "20", command)
        click(488 + 30, 174 + 12)

    try:
        window = wait_for("the window", lambda: program.poll() is None and subprocess.run(
            ["xdotool", "search", "--pid", str(program.pid), "--name", "^Tavrik"],
            capture_output=True, text=True).stdout.split())[0]
        info = run("xwininfo", "-id", window)
        geometry = tuple(int(v) for v in re.findall(
            r"(?:Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)", info))
        expected = (LEFT * scale, TOP * scale, WIDTH * scale, HEIGHT * scale)
        if geometry != expected:
            failures.append(f"window at {scale}x: place and size {geometry}, expected {expected}")
        wait_for(f"the Online lamp green at {scale}x", lambda: lamp("Online") == GREEN)
        wait_for(f"the keyboard at {scale}x", lambda: subprocess.run(
            ["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip() == window)
        run("xdotool", "key", "--delay", "30", "F1", "F9")
        run("xdotool", "type", "--delay", "30", "Ab9 xyz")
        wait_for(f"Relay 1 on at {scale}x", lambda: lamp("Relay 1") == GREEN)
        send("TEXT 2 0 scale 12.5 kg")
        send("CURSOR OFF")
        run("xdotool", "mousemove", "0", "0")
        # Settled: two shots a while apart alike, apart from the clock.
        shots = [Shot(scale)]

        def settled():
            time.sleep(0.3)
            shots.append(Shot(scale))
            return shots[-1].masked_equal(shots[-2])

        wait_for(f"a settled window at {scale}x", settled)
        return shots[-1]
    finally:
        program.terminate()
        program.wait(timeout=10)
        if by_screen:
            subprocess.run(["xrdb", "-remove"], check=True)


def crop_grey(shot, region, dx=0, dy=0):
    """Grey values of a logical region (shifted by dx, dy logical pixels) in device pixels."""
    s = shot.scale
    x, y, w, h = region
    x, y = (x + dx) * s, (y + dy) * s
    return [[shot.grey(min(max(x + i, 0), shot.width - 1), min(max(y + j, 0), shot.height - 1))
             for i in range(w * s)] for j in range(h * s)]


def blocks(rows, n):
    """Mean grey of each n x n block: the shots compared at 2 x 2 logical pixels, so that the
    two sizes' own glyph shapes and line weights do not count, their layout and content do."""
    h, w = len(rows) // n, len(rows[0]) // n
    return [[sum(rows[j * n + b][i * n + a] for a in range(n) for b in range(n)) / (n * n)
             for i in range(w)] for j in range(h)]


def smooth_upscaled(shot, region):
    """A 1x region scaled up 2x by ImageMagick's smooth resize (as a blurred upscale is)."""
    x, y, w, h = region
    data = subprocess.run(["convert", "ppm:-", "-crop", f"{w}x{h}+{x}+{y}", "+repage",
                           "-filter", "Triangle", "-resize", "200%", "-colorspace", "Gray",
                           "-depth", "8", "pgm:-"], input=shot.raw, check=True,
                          capture_output=True).stdout
    header = re.match(rb"P5\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    width = int(header.group(1))
    pixels = data[header.end():]
    return [list(pixels[j * width:(j + 1) * width]) for j in range(len(pixels) // width)]


def mean_difference(a, b):
    total = sum(abs(p - q) for ra, rb in zip(a, b) for p, q in zip(ra, rb))
    return total / (len(a) * len(a[0]) * 255.0)


def fine_detail(rows):
    """Mean squared deviation of each 2x2 block from its own mean: detail that a 1x pixel
    cannot hold. Zero for a pixel-repeated upscale, small for a smooth one."""
    energy = 0.0
    blocks = 0
    for j in range(0, len(rows) - 1, 2):
        for i in range(0, len(rows[0]) - 1, 2):
            q = (rows[j][i], rows[j][i + 1], rows[j + 1][i], rows[j + 1][i + 1])
            m = sum(q) / 4
            energy += sum((v - m) ** 2 for v in q)
            blocks += 1
    return energy / blocks


def ink(rows):
    """How much darker than its background (the region's median grey) a region is."""
    flat = sorted(v for row in rows for v in row)
    background = flat[len(flat) // 2]
    return sum(background - v for v in flat if v < background - 8)


def compare(one, two):
    if (two.width, two.height) != (2 * one.width, 2 * one.height):
        failures.append(f"shot sizes {one.width}x{one.height} and {two.width}x{two.height}")
        return
    report = []
    for name, region in REGIONS.items():
        big = blocks(crop_grey(two, region), 4)
        aligned = mean_difference(big, blocks(crop_grey(one, region), 2))
        shifted = min(mean_difference(big, blocks(crop_grey(one, region, dx, dy), 2))
                      for dx, dy in ((3, 0), (-3, 0), (0, 3), (0, -3)))
        report.append(f"{name}: difference {aligned:.4f}, shifted by 3 px {shifted:.4f}")
        # Measured here: at most 0.051 (the display's bold title), 0.02 for a lamp.
        if aligned > TOLERANCE:
            failures.append(f"{name}: 200 % differs from the 100 % one scaled up by "
                            f"{aligned:.4f} (more than {TOLERANCE})")
        if aligned >= shifted:
            failures.append(f"{name}: 200 % matches the 100 % one shifted by 3 px ({shifted:.4f})"
                            f" as well as in place ({aligned:.4f}): moved or cut")
    for name, (x, y) in LAMPS.items():
        c1, c2 = one.rgb(x + 8, y + 8), two.rgb(2 * (x + 8), 2 * (y + 8))
        if c1 != c2 or c1 not in (GREEN, RED):
            failures.append(f"{name} lamp: {c1} at 100 %, {c2} at 200 %")
            continue
        area1 = sum(one.rgb(x + i, y + j) == c1 for i in range(17) for j in range(17))
        area2 = sum(two.rgb(2 * x + i, 2 * y + j) == c2 for i in range(34) for j in range(34))
        report.append(f"{name} lamp: {area1} px at 100 %, {area2} px at 200 %")
        if not 3.5 * area1 <= area2 <= 4.6 * area1:
            failures.append(f"{name} lamp: {area2} px of its colour at 200 %, {area1} at 100 %")
    for name in SHARP:
        region = REGIONS[name]
        # Twice the size, four times the ink; thin strokes of small text grow by a little less
        # (measured: 2.7 for the log and a button, 3.8-4.1 for the rest). Text left out or cut
        # off brings it down.
        ratio = ink(crop_grey(two, region)) / max(ink(crop_grey(one, region)), 1)
        report.append(f"{name}: ink {ratio:.2f} times that at 100 %")
        if not 2.4 <= ratio <= 5.0:
            failures.append(f"{name}: {ratio:.2f} times the ink of 100 %, expected about 4")
        crisp = fine_detail(crop_grey(two, region))
        blurred = fine_detail(smooth_upscaled(one, region))
        report.append(f"{name}: fine detail {crisp:.1f} at 200 %, {blurred:.1f} upscaled")
        if crisp < 2 * blurred:
            failures.append(f"{name}: fine detail {crisp:.1f} at 200 % is not twice the "
                            f"{blurred:.1f} of a smooth upscale: blurred")
    print("\n".join(report))


if __name__ == "__main__":
    emulator = sys.argv[1]
    try:
        one = session(1)
        two = session(2)
        if os.environ.get("SCALING_SHOTS"):
            for shot in (one, two):
                path = os.path.join(os.environ["SCALING_SHOTS"], f"{shot.scale}x.ppm")
                with open(path, "wb") as f:
                    f.write(shot.raw)
        print("QT_SCALE_FACTOR=2:")
        compare(one, two)
        print("a screen of 192 dots per inch (device pixel ratio 2):")
        compare(one, session(2, by_screen=True))
    except (Failed, OSError, subprocess.SubprocessError) as e:
        failures.append(str(e))

    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("all scaling checks passed")
