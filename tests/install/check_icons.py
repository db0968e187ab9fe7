#!/usr/bin/env python3
"""The committed icons are what make_icons.py makes from the window's icon today, and the
scalable one draws exactly the window's picture.

    check_icons.py <source folder> <work folder>
"""
import pathlib
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

source, work = (pathlib.Path(a) for a in sys.argv[1:3])
xpm = source / "emulator/emulator.xpm"
failures = []


def rgba(image):
    return subprocess.run(["convert", str(image), "-depth", "8", "rgba:-"], check=True,
                          capture_output=True).stdout


def size(image):
    return subprocess.run(["identify", "-format", "%wx%h ", str(image)], check=True,
                          capture_output=True, text=True).stdout.split()


shutil.rmtree(work, ignore_errors=True)
subprocess.run([sys.executable, str(source / "packaging/make_icons.py"), str(xpm), str(work)],
               check=True)
committed = {f"tavrik-{n}.png": source / f"packaging/icons/tavrik-{n}.png" for n in (48, 128, 256)}
committed["emulator.ico"] = source / "emulator/emulator.ico"
for name, path in committed.items():
    fresh = work / name
    frames = size(path)
    if frames != size(fresh):
        failures.append(f"{path}: sizes {frames}, made now {size(fresh)}")
        continue
    for i in range(len(frames)):
        if rgba(f"{path}[{i}]") != rgba(f"{fresh}[{i}]"):
            failures.append(f"{path}: image {i} ({frames[i]}) differs from what is made now")
if (source / "packaging/icons/tavrik.svg").read_text() != (work / "tavrik.svg").read_text():
    failures.append("packaging/icons/tavrik.svg differs from what is made now")

# The scalable icon drawn on a 48 x 48 grid: its squares must give, pixel for pixel, the XPM
# centred on a transparent 48 x 48 canvas as ImageMagick reads it.
svg = ET.parse(source / "packaging/icons/tavrik.svg").getroot()
side = int(svg.get("width"))
grid = [[(0, 0, 0, 0)] * side for _ in range(side)]
for rect in svg.iter("{http://www.w3.org/2000/svg}rect"):
    x, y, w, h = (int(rect.get(k)) for k in ("x", "y", "width", "height"))
    colour = re.fullmatch(r"#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})", rect.get("fill"))
    for yy in range(y, y + h):
        for xx in range(x, x + w):
            grid[yy][xx] = tuple(int(c, 16) for c in colour.groups()) + (255,)
drawn = bytes(v for row in grid for pixel in row for v in pixel)
picture = subprocess.run(["convert", str(xpm), "-background", "none", "-gravity", "center",
                          "-extent", f"{side}x{side}", "-depth", "8", "rgba:-"], check=True,
                         capture_output=True).stdout
# Fully transparent pixels carry no colour worth comparing.
def visible(data):
    return [tuple(data[i:i + 4]) if data[i + 3] else None for i in range(0, len(data), 4)]
wrong = sum(a != b for a, b in zip(visible(drawn), visible(picture)))
if side != 48 or wrong:
    failures.append(f"tavrik.svg ({side} x {side}) differs from emulator.xpm in {wrong} pixels")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("icons match emulator.xpm: all checks passed")
