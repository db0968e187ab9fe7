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
    emulator.ico                                     16, 32, 48 and 256 pixels for Windows:
                                                     48 and 256 as above, 16 and 32 averaged
                                                     down from the 48 x 48 square

Every pixel is computed here, with the standard library only: the files depend on nothing
outside the project (an image tool's update would change what it makes of the same picture).
The results are committed (packaging/icons/, emulator/emulator.ico) so that neither a build
nor a Windows machine needs Python; the icon tests run this again and compare.
"""
import pathlib
import re
import struct
import sys
import zlib

# Square sizes and the whole factor the 28 x 48 picture is scaled by for each.
PNG_SIZES = {48: 1, 128: 2, 256: 5}
# Frames of the .ico: the sizes taken from the PNG squares, and those averaged from the 48 one.
ICO_SQUARES = (48, 256)
ICO_AVERAGED = (16, 32)

TRANSPARENT = (0, 0, 0, 0)


def read_xpm(path):
    """Returns (width, height, rows of (r, g, b, a) pixels)."""
    strings = re.findall(r'"((?:[^"\\]|\\.)*)"', pathlib.Path(path).read_text())
    width, height, ncolors, cpp = (int(v) for v in strings[0].split()[:4])
    colours = {}
    for entry in strings[1:1 + ncolors]:
        key, rest = entry[:cpp], entry[cpp:].split()
        value = rest[rest.index("c") + 1]
        if value.lower() == "none":
            colours[key] = TRANSPARENT
        elif re.fullmatch(r"#[0-9A-Fa-f]{6}", value):
            colours[key] = tuple(int(value[i:i + 2], 16) for i in (1, 3, 5)) + (255,)
        else:
            raise ValueError(f"{path}: colour {value!r} is not #RRGGBB or None")
    rows = []
    for line in strings[1 + ncolors:1 + ncolors + height]:
        if len(line) != width * cpp:
            raise ValueError(f"{path}: row of {len(line)} characters, expected {width * cpp}")
        rows.append([colours[line[i:i + cpp]] for i in range(0, len(line), cpp)])
    if len(rows) != height:
        raise ValueError(f"{path}: {len(rows)} rows, expected {height}")
    return width, height, rows


def scaled_square(rows, factor, side):
    """The picture with each pixel repeated factor x factor times, centred on a transparent
    side x side square (odd margins put the extra pixel right and below)."""
    height, width = len(rows) * factor, len(rows[0]) * factor
    left, top = (side - width) // 2, (side - height) // 2
    out = [[TRANSPARENT] * side for _ in range(side)]
    for y in range(height):
        source = rows[y // factor]
        out[top + y][left:left + width] = [source[x // factor] for x in range(width)]
    return out


def averaged(square, side):
    """The square shrunk to side x side by a box filter: each new pixel is the mean of the
    area it covers (fractions of pixels at its edges), weighted by alpha so transparent
    pixels lend no colour. Exact integer arithmetic: the result is the same everywhere."""
    n = len(square)
    out = []
    for oy in range(side):
        row = []
        for ox in range(side):
            # The covered area in units of 1/side of a source pixel: [o*n, (o+1)*n).
            total_a, total = 0, [0, 0, 0]
            for sy in range(oy * n // side, ((oy + 1) * n + side - 1) // side):
                wy = min((oy + 1) * n, (sy + 1) * side) - max(oy * n, sy * side)
                for sx in range(ox * n // side, ((ox + 1) * n + side - 1) // side):
                    wx = min((ox + 1) * n, (sx + 1) * side) - max(ox * n, sx * side)
                    r, g, b, a = square[sy][sx]
                    w = wx * wy * a
                    total_a += w
                    total = [t + c * w for t, c in zip(total, (r, g, b))]
            if total_a == 0:
                row.append(TRANSPARENT)
                continue
            colour = tuple((2 * t + total_a) // (2 * total_a) for t in total)
            row.append(colour + ((2 * total_a + n * n) // (2 * n * n),))
        out.append(row)
    return out


def png(rows):
    """An RGBA PNG (no filter, no time stamps: the same pixels give the same file)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data))
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows):
    """An icon frame as Windows' own format: a 32-bit BGRA bitmap, bottom row first, with an
    AND mask (1 bit a pixel, rows padded to 4 bytes) that marks the transparent pixels."""
    height, width = len(rows), len(rows[0])
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 32, 0, 0, 0, 0, 0, 0)
    colours = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    stride = (width + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + colours + bytes(mask)


def ico(frames):
    """An .ico of the given square frames: small ones as bitmaps, 256 as PNG (what Windows
    itself writes, and what every version that shows 256-pixel icons reads)."""
    images = [png(f) if len(f) >= 256 else dib(f) for f in frames]
    out = struct.pack("<HHH", 0, 1, len(frames))
    offset = 6 + 16 * len(frames)
    for frame, image in zip(frames, images):
        side = len(frame) % 256  # 0 means 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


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
            if colour[3]:
                out.append(f'<rect x="{left + x}" y="{top + y}" width="{end - x}" height="1" '
                           f'fill="#{colour[0]:02x}{colour[1]:02x}{colour[2]:02x}"/>')
            x = end
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(xpm, outdir):
    outdir = pathlib.Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    width, height, rows = read_xpm(xpm)
    (outdir / "tavrik.svg").write_text(svg(width, height, rows))
    squares = {side: scaled_square(rows, factor, side) for side, factor in PNG_SIZES.items()}
    for side, square in squares.items():
        (outdir / f"tavrik-{side}.png").write_bytes(png(square))
    frames = [averaged(squares[48], side) for side in ICO_AVERAGED]
    frames += [squares[side] for side in ICO_SQUARES]
    (outdir / "emulator.ico").write_bytes(ico(frames))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
