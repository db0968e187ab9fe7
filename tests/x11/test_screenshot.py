"""The README's picture, docs/screenshot.png, is what scripts/screenshot.sh makes today.

The script is run (on a private Xvfb, with the real library) and its picture compared with the
committed one in what the project decides: the size; the colours of the lamps, the display and
the backgrounds; where each line of text stands in the display and in the three logs (its rows,
where it starts and ends) and how dark the logs' text is. Glyphs are never compared pixel for
pixel (they are the font's and FreeType's), and the clock line's digits may differ (it shows
the moment the script ran); its place may not.

    SOURCE_DIR=. BUILD_DIR=build python3 -m pytest tests/x11/test_screenshot.py
"""
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from pngpixels import png_pixels  # noqa: E402

SOURCE = pathlib.Path(os.environ["SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["BUILD_DIR"])
COMMITTED = SOURCE / "docs/screenshot.png"

# Regions of the window's client area (left, top, right, bottom), inside their frames.
DISPLAY = (178, 34, 448, 129)
LOGS = {"Com1 TX": (75, 275, 558, 374), "Com2 TX": (75, 395, 558, 494),
        "Int. port TX": (75, 515, 558, 614)}
# Points of one colour the window decides: the lamps' centres, the backgrounds.
POINTS = {"Online": (432, 16), "Output 1": (24, 40), "Output 2": (24, 64), "Output 3": (24, 88),
          "Output 4": (24, 112), "Relay 1": (496, 88), "Relay 2": (496, 112),
          "window": (300, 620), "display": (440, 124), "Com1 TX log": (550, 368),
          "Com1 RX field": (460, 186)}
# How far a line of text may move (pixels) and the text's darkness change (of 255), across
# font renderings; a colour may change by rounding only.
PLACE = 2
EXTENT = 4
DARKNESS = 16
COLOUR = 4


def rgb_pixels(data):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG, any filter."""
    width, height, rows = png_pixels(data)
    return width, height, [[pixel[:3] for pixel in row] for row in rows]


def luminance(rgb):
    r, g, b = rgb
    return (299 * r + 587 * g + 114 * b) // 1000


def text_lines(rows, region):
    """The lines of text in a region: (top, bottom, left, right) of each run of rows with
    ink (pixels well apart from the region's commonest colour), and the darkness of its
    ink (the mean luminance of its darkest tenth)."""
    left, top, right, bottom = region
    counts = {}
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            counts[rows[y][x]] = counts.get(rows[y][x], 0) + 1
    background = luminance(max(counts, key=counts.get))
    lines, ink, current = [], [], None
    for y in range(top, bottom + 1):
        xs = [x for x in range(left, right + 1) if abs(luminance(rows[y][x]) - background) > 40]
        ink += [luminance(rows[y][x]) for x in xs]
        if xs and current is None:
            current = [y, y, min(xs), max(xs)]
        elif xs:
            current[1], current[2], current[3] = y, min(current[2], min(xs)), max(current[3], max(xs))
        elif current is not None:
            lines.append(tuple(current))
            current = None
    if current is not None:
        lines.append(tuple(current))
    ink.sort()
    darkest = ink[:max(1, len(ink) // 10)]
    return lines, (sum(darkest) / len(darkest) if ink else None)


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    folder = tmp_path_factory.mktemp("screenshot")
    made = folder / "screenshot.png"
    runtime = folder / "runtime"
    runtime.mkdir(mode=0o700)
    run = subprocess.run([str(SOURCE / "scripts/screenshot.sh"), str(BUILD), str(made)],
                         capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, XDG_RUNTIME_DIR=str(runtime)))
    assert run.returncode == 0, run.stdout + run.stderr
    return rgb_pixels(COMMITTED.read_bytes()), rgb_pixels(made.read_bytes())


def test_same_size(pictures):
    (cw, ch, _), (mw, mh, _) = pictures
    assert (cw, ch) == (mw, mh) == (577, 633)


@pytest.mark.parametrize("name", list(POINTS))
def test_the_windows_colours(pictures, name):
    (_, _, committed), (_, _, made) = pictures
    x, y = POINTS[name]
    assert all(abs(a - b) <= COLOUR for a, b in zip(committed[y][x], made[y][x])), \
        (committed[y][x], made[y][x])


@pytest.mark.parametrize("name", ["display", *LOGS])
def test_the_lines_of_text_stand_where_they_stood(pictures, name):
    (_, _, committed), (_, _, made) = pictures
    region = DISPLAY if name == "display" else LOGS[name]
    (was, was_dark), (now, now_dark) = text_lines(committed, region), text_lines(made, region)
    assert len(was) == len(now), (was, now)
    for a, b in zip(was, now):
        assert abs(a[0] - b[0]) <= PLACE and abs(a[1] - b[1]) <= PLACE, (a, b)
        assert abs(a[2] - b[2]) <= EXTENT and abs(a[3] - b[3]) <= EXTENT, (a, b)
    if was_dark is not None or now_dark is not None:
        assert abs(was_dark - now_dark) <= DARKNESS, (was_dark, now_dark)
