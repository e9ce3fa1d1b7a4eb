#!/usr/bin/env python3
"""osd_letters.py [--colours] DUMP.png X Y W H: the groups of status letters
drawn in that part of an overlay dump (board/ctl osd dump), left to right,
one line each: "COLOUR TEXT", COLOUR the group's background colour by name
and TEXT what tesseract reads of its letters; with --colours only COLOUR
(no OCR: a cheap look while waiting for the colours to change).

A group is a run of opaque columns with one background colour: letters
that are not active are drawn transparent, so only the active ones show,
and two active groups side by side differ in their colours. The letters
are read from the pixels of the foreground colour only (black on white,
scaled up), so the background's colour cannot blur them."""
import functools
import os
import subprocess
import sys
import tempfile

# The overlay's eight colours, by the name the settings use.
COLOURS = {
    "red": (255, 0, 0),
    "white": (255, 255, 255),
    "blue": (0, 0, 255),
    "green": (0, 255, 0),
    "yellow": (255, 255, 0),
    "black": (0, 0, 0),
    "cyan": (0, 255, 255),
    "magenta": (255, 0, 255),
}


# An overlay holds a handful of distinct colours: each is named once.
@functools.lru_cache(maxsize=None)
def name_of(rgb):
    return min(COLOURS, key=lambda n: sum((a - b) ** 2 for a, b in zip(rgb, COLOURS[n])))


def read_rgba(path, x, y, w, h):
    raw = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf", f"crop={w}:{h}:{x}:{y}",
         "-f", "rawvideo", "-pix_fmt", "rgba", "-"],
        check=True, capture_output=True).stdout
    if len(raw) != w * h * 4:
        sys.exit(f"osd_letters: {len(raw)} bytes for a {w}x{h} crop")
    return [[tuple(raw[(r * w + c) * 4:(r * w + c) * 4 + 4]) for c in range(w)] for r in range(h)]


def column_colours(px, c):
    """The colour names of the opaque pixels of column c."""
    return [name_of(p[:3]) for p in (row[c] for row in px) if p[3] >= 128]


def groups(px, w):
    """(first column, last column, background, foreground) of each group."""
    found, run = [], None
    for c in range(w + 1):
        names = column_colours(px, c) if c < w else []
        # A letter's cell is two rows taller than its glyph: the lowest
        # opaque pixel of a column is the background.
        bg = names[-1] if names else None
        if run and bg != run[2]:
            found.append(run)
            run = None
        if bg and not run:
            run = [c, c, bg]
        elif run:
            run[1] = c
    result = []
    for first, last, bg in found:
        counts = {}
        for c in range(first, last + 1):
            for n in column_colours(px, c):
                if n != bg:
                    counts[n] = counts.get(n, 0) + 1
        fg = max(counts, key=counts.get) if counts else None
        result.append((first, last, bg, fg))
    return result


def ocr(px, first, last, fg, scale=2, pad=8):
    """Tesseract's reading of the pixels of colour fg in the columns."""
    rows = [[p[3] >= 128 and name_of(p[:3]) == fg for p in row[first:last + 1]] for row in px]
    w = (last - first + 1 + 2 * pad) * scale
    h = (len(rows) + 2 * pad) * scale
    blank = bytes([255]) * w
    lines = [blank] * (pad * scale)
    for row in rows:
        line = bytes([255]) * (pad * scale)
        line += b"".join(bytes([0 if ink else 255]) * scale for ink in row)
        line += bytes([255]) * (pad * scale)
        lines += [line] * scale
    lines += [blank] * (pad * scale)
    with tempfile.NamedTemporaryFile(suffix=".pgm", delete=False) as f:
        f.write(b"P5 %d %d 255\n" % (w, h) + b"".join(lines))
        name = f.name
    try:
        out = subprocess.run(["tesseract", name, "-", "--psm", "8", "-c",
                              "tessedit_char_whitelist=ABCDEFGHIJKLMNOPQRSTUVWXYZ"],
                             capture_output=True, text=True, env={**os.environ, "OMP_THREAD_LIMIT": "1"})
        return "".join(out.stdout.split())
    finally:
        os.unlink(name)


def main():
    args = sys.argv[1:]
    colours_only = args[:1] == ["--colours"]
    if colours_only:
        args = args[1:]
    if len(args) != 5:
        sys.exit(__doc__.split("\n\n")[0])
    path = args[0]
    x, y, w, h = (int(v) for v in args[1:])
    px = read_rgba(path, x, y, w, h)
    for first, last, bg, fg in groups(px, w):
        if colours_only:
            print(bg)
            continue
        text = ocr(px, first, last, fg) if fg else ""
        print(f"{bg} {text or '?'}")


if __name__ == "__main__":
    main()
