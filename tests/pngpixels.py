"""The pixels of a PNG as decoded here, for tests that compare pictures in what the project
decides and never as another tool decodes them: 8-bit RGB or RGBA, not interlaced, any of the
five row filters. Anything else raises ValueError."""
import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Colour type to channels per pixel.
CHANNELS = {2: 3, 6: 4}


def unfilter(kind, row, previous, channels):
    """Undoes one row's filter in place (the row's bytes without the filter byte)."""
    for i in range(len(row)):
        left = row[i - channels] if i >= channels else 0
        up = previous[i]
        upper_left = previous[i - channels] if i >= channels else 0
        if kind == 1:
            row[i] = (row[i] + left) & 255
        elif kind == 2:
            row[i] = (row[i] + up) & 255
        elif kind == 3:
            row[i] = (row[i] + (left + up) // 2) & 255
        elif kind == 4:
            p = left + up - upper_left
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
            row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                else upper_left)) & 255


def png_pixels(data, colour_types=(2, 6)):
    """(width, height, rows of pixel tuples: RGB or RGBA as the file holds them) of a PNG of
    one of colour_types."""
    if data[:8] != SIGNATURE:
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if header is None:
        raise ValueError("PNG without a header")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in colour_types or interlace != 0:
        raise ValueError(f"PNG of depth {depth}, colour type {colour}, interlace {interlace}: "
                         f"not 8-bit of colour type {' or '.join(map(str, colour_types))}")
    channels = CHANNELS[colour]
    stride = channels * width
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        if kind > 4:
            raise ValueError(f"PNG row {y} has filter {kind}")
        unfilter(kind, row, previous, channels)
        rows.append([tuple(row[x * channels:(x + 1) * channels]) for x in range(width)])
        previous = row
    return width, height, rows
