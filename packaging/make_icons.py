#!/usr/bin/env python3
"""Makes the desktop icons from the window's own icon, emulator/emulator.xpm (28 x 48):

    make_icons.py <emulator.xpm> <output folder>

writes into the output folder
    tavrik-48.png, tavrik-128.png, tavrik-256.png   square icons for the hicolor theme: the
                                                     picture scaled by whole factors (1, 2, 5)
                                                     with nearest neighbour, centred on a
                                                     transparent square, so its pixels stay
                                                     crisp
    tavrik.svg                                       the same pixels as squares in a 48 x 48
                                                     view (hicolor's scalable size)
    emulator.ico                                     16, 32, 48 and 256 pixels for Windows
                                                     (16 and 32 are averaged down)

The results are committed (packaging/icons/, emulator/emulator.ico) so that neither a build
nor a Windows machine needs ImageMagick; the icon tests run this again and compare.
"""
import pathlib
import re
import subprocess
import sys

# Square sizes and the whole factor the 28 x 48 picture is scaled by for each.
PNG_SIZES = {48: 1, 128: 2, 256: 5}
ICO_SIZES = (16, 32, 48, 256)

# Reproducible files: no time stamps in the PNG chunks.
PNG_OPTIONS = ["-define", "png:exclude-chunks=date,time", "+set", "date:create",
               "+set", "date:modify"]


def read_xpm(path):
    """Returns (width, height, rows of colour strings or None for transparent)."""
    strings = re.findall(r'"((?:[^"\\]|\\.)*)"', pathlib.Path(path).read_text())
    width, height, ncolors, cpp = (int(v) for v in strings[0].split()[:4])
    colours = {}
    for entry in strings[1:1 + ncolors]:
        key, rest = entry[:cpp], entry[cpp:].split()
        value = rest[rest.index("c") + 1]
        colours[key] = None if value.lower() == "none" else value.upper()
    rows = []
    for line in strings[1 + ncolors:1 + ncolors + height]:
        if len(line) != width * cpp:
            raise ValueError(f"{path}: row of {len(line)} characters, expected {width * cpp}")
        rows.append([colours[line[i:i + cpp]] for i in range(0, len(line), cpp)])
    if len(rows) != height:
        raise ValueError(f"{path}: {len(rows)} rows, expected {height}")
    return width, height, rows


def svg(width, height, rows):
    side = max(width, height)
    left, top = (side - width) // 2, (side - height) // 2
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{side}" height="{side}" '
           f'viewBox="0 0 {side} {side}" shape-rendering="crispEdges">']
    # A rectangle per run of one colour in a row.
    for y, row in enumerate(rows):
        x = 0
        while x < width:
            colour, end = row[x], x
            while end < width and row[end] == colour:
                end += 1
            if colour is not None:
                out.append(f'<rect x="{left + x}" y="{top + y}" width="{end - x}" height="1" '
                           f'fill="{colour.lower()}"/>')
            x = end
    out.append("</svg>")
    return "\n".join(out) + "\n"


def convert(*args):
    subprocess.run(["convert", *map(str, args)], check=True)


def main(xpm, outdir):
    outdir = pathlib.Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    width, height, rows = read_xpm(xpm)
    (outdir / "tavrik.svg").write_text(svg(width, height, rows))
    for side, factor in PNG_SIZES.items():
        convert(xpm, "-scale", f"{factor * 100}%", "-background", "none", "-gravity", "center",
                "-extent", f"{side}x{side}", *PNG_OPTIONS, f"PNG32:{outdir}/tavrik-{side}.png")
    # -scale averages pixel areas when shrinking and repeats pixels when growing.
    frames = []
    for side in ICO_SIZES:
        frames += ["(", xpm, "-scale", f"x{side}", "-background", "none", "-gravity", "center",
                   "-extent", f"{side}x{side}", ")"]
    convert(*frames, f"{outdir}/emulator.ico")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
