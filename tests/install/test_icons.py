#!/usr/bin/env python3
"""The committed icons are what make_icons.py makes from the window's icon today; the squares
are the picture scaled by whole factors, pixel for pixel; the averaged frames stay within the
colours they average; the scalable one draws exactly the window's picture; and another
program (ImageMagick) reads every file and frame at its size. Pixels are compared as decoded
here, never as another tool makes them, so an update of that tool cannot fail the check.

    test_icons.py <source folder> <work folder>
"""
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

source, work = (pathlib.Path(a) for a in sys.argv[1:3])
sys.path.insert(0, str(source / "packaging"))
sys.path.insert(0, str(source / "tests"))
import make_icons  # noqa: E402
from pngpixels import png_pixels as any_png_pixels  # noqa: E402

xpm = source / "emulator/emulator.xpm"
failures = []


def png_pixels(data):
    """(width, height, rows of RGBA tuples) of an 8-bit RGBA PNG, the kind make_icons.py
    writes; anything else is reported as not that kind."""
    return any_png_pixels(data, colour_types=(6,))


def dib_pixels(data):
    size, width, height2, _, bits = struct.unpack_from("<IiiHH", data, 0)
    if bits != 32:
        raise ValueError(f"icon bitmap of {bits} bits")
    height, pos = height2 // 2, size
    colours = data[pos:pos + 4 * width * height]
    rows = [[(r, g, b, a) for b, g, r, a in struct.iter_unpack("4B", colours[4 * width * y:4 * width * (y + 1)])]
            for y in range(height)]
    return width, height, rows[::-1]


def ico_frames(data):
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    if kind != 1:
        raise ValueError(f".ico of type {kind}")
    frames = []
    for i in range(count):
        w, h, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        image = data[offset:offset + length]
        width, height, rows = (png_pixels if image[:4] == b"\x89PNG" else dib_pixels)(image)
        if (width, height) != (w or 256, h or 256):
            failures.append(f".ico frame {i}: directory says {w}x{h}, image is {width}x{height}")
        frames.append((width, height, rows))
    return frames


def frames_of(path):
    data = path.read_bytes()
    return ico_frames(data) if path.suffix == ".ico" else [png_pixels(data)]


def identified(path):
    """Each frame's size as ImageMagick reads it, frame by frame."""
    count = len(frames_of(path))
    return [subprocess.run(["identify", "-format", "%wx%h", f"{path}[{i}]"], check=True,
                           capture_output=True, text=True).stdout for i in range(count)]


width, height, picture = make_icons.read_xpm(xpm)


def whole_factor_square(factor, side):
    """The picture with each pixel repeated, centred: written out here on its own."""
    left, top = (side - width * factor) // 2, (side - height * factor) // 2
    return [[picture[(y - top) // factor][(x - left) // factor]
             if 0 <= x - left < width * factor and 0 <= y - top < height * factor
             else make_icons.TRANSPARENT for x in range(side)] for y in range(side)]


shutil.rmtree(work, ignore_errors=True)
subprocess.run([sys.executable, str(source / "packaging/make_icons.py"), str(xpm), str(work)],
               check=True)
committed = {f"tavrik-{n}.png": source / f"packaging/icons/tavrik-{n}.png" for n in (48, 128, 256)}
committed["emulator.ico"] = source / "emulator/emulator.ico"
expected_sizes = {"tavrik-48.png": [48], "tavrik-128.png": [128], "tavrik-256.png": [256],
                  "emulator.ico": [16, 32, 48, 256]}
squares = {side: whole_factor_square(factor, side)
           for side, factor in make_icons.PNG_SIZES.items()}
for name, path in committed.items():
    frames, fresh = frames_of(path), frames_of(work / name)
    sides = [w for w, h, _ in frames]
    if sides != expected_sizes[name] or any(w != h for w, h, _ in frames):
        failures.append(f"{path}: frames {[(w, h) for w, h, _ in frames]}, "
                        f"expected squares of {expected_sizes[name]}")
        continue
    for i, ((side, _, rows), (_, _, made)) in enumerate(zip(frames, fresh)):
        if rows != made:
            failures.append(f"{path}: image {i} ({side}x{side}) differs from what is made now")
        if side in squares and rows != squares[side]:
            failures.append(f"{path}: image {i} ({side}x{side}) is not the picture scaled "
                            f"by {make_icons.PNG_SIZES[side]}")
        if side not in squares:
            # A box filter's result lies within the colours of the pixels it covers.
            big, n = squares[48], 48
            for y in range(side):
                for x in range(side):
                    covered = [big[sy][sx] for sy in range(y * n // side, -(-(y + 1) * n // side))
                               for sx in range(x * n // side, -(-(x + 1) * n // side))]
                    for c in range(4):
                        values = [p[c] for p in covered if p[3] or c == 3]
                        if values and not min(values) <= rows[y][x][c] <= max(values):
                            failures.append(f"{path}: image {i} pixel ({x}, {y}) channel {c} "
                                            f"= {rows[y][x][c]}, outside {min(values)}..{max(values)}")
    sizes = [f"{s}x{s}" for s in expected_sizes[name]]
    if identified(path) != sizes:
        failures.append(f"{path}: ImageMagick reads {identified(path)}, expected {sizes}")
if (source / "packaging/icons/tavrik.svg").read_text() != (work / "tavrik.svg").read_text():
    failures.append("packaging/icons/tavrik.svg differs from what is made now")

# The scalable icon drawn on a 48 x 48 grid: its squares must give, pixel for pixel, the
# picture centred on a transparent 48 x 48 canvas.
svg = ET.parse(source / "packaging/icons/tavrik.svg").getroot()
side = int(svg.get("width"))
grid = [[make_icons.TRANSPARENT] * side for _ in range(side)]
for rect in svg.iter("{http://www.w3.org/2000/svg}rect"):
    x, y, w, h = (int(rect.get(k)) for k in ("x", "y", "width", "height"))
    colour = re.fullmatch(r"#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})", rect.get("fill"))
    for yy in range(y, y + h):
        for xx in range(x, x + w):
            grid[yy][xx] = tuple(int(c, 16) for c in colour.groups()) + (255,)
wrong = sum(a != b for ra, rb in zip(grid, squares[48]) for a, b in zip(ra, rb))
if side != 48 or wrong:
    failures.append(f"tavrik.svg ({side} x {side}) differs from emulator.xpm in {wrong} pixels")

if failures:
    print("\n".join(failures[:40]))
    sys.exit(1)
print("icons match emulator.xpm: all checks passed")
