#!/usr/bin/env python3
"""Checks a snapshot of the console screen against the framebuffer test's picture.

  fbcon_picture.py PNG      exits 0 only when the picture matches
  fbcon_picture.py --self-test

The expected screen (user/tests/fb.cc draws it on tty1 of a 640 x 480
framebuffer with the 8 x 16 font): "Norva framebuffer console" in the
default colours on row 0, "red" in red and "green" in green on row 1, "the
last row" on row 29, and a 64 x 32 white rectangle at (576, 448). The
glyphs come from the kernel's font table (drivers/video/fonts). The
scanned frame is Y'CbCr 4:2:2, so the round trip is not exact: every pixel
must be nearer in luminance to its expected colour than to the other colour
of its cell, and each coloured cell's lit pixels must show its colour.
"""
import os
import re
import struct
import sys
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FONT = os.path.join(TOP, "drivers", "video", "fonts", "font_vga_8x16.cc")
W, H, FW, FH = 640, 480, 8, 16
GREY, RED, GREEN, BLACK, WHITE = (0xAA,) * 3, (0xAA, 0, 0), (0, 0xAA, 0), (0, 0, 0), (0xFF,) * 3
RECT = (576, 448, 64, 32)

# (row, column, text, colour) of the test's text.
TEXT = [
    (0, 0, "Norva framebuffer console", GREY),
    (1, 0, "red", RED),
    (1, 4, "green", GREEN),
    (29, 0, "the last row", GREY),
]


def load_font():
    body = re.sub(r"/\*.*?\*/", "", open(FONT).read(), flags=re.S)
    data = [int(b, 16) for b in re.findall(r"0x([0-9a-f]{2})", body)]
    if len(data) != 256 * FH:
        sys.exit(f"{FONT}: no 256 glyphs of {FH} rows")
    return {c: data[c * FH : (c + 1) * FH] for c in range(256)}


def expected(glyphs, text=TEXT):
    """Per pixel (colour, other colour of the cell); per cell the colour of its text."""
    fg = [[None] * W for _ in range(H)]
    cells = {}
    for row, col, s, colour in text:
        for i, ch in enumerate(s):
            cells[(row, col + i)] = (ch, colour)
    pix = [[(BLACK, GREY)] * W for _ in range(H)]
    for (row, col), (ch, colour) in cells.items():
        g = glyphs[ord(ch)]
        for y in range(FH):
            for x in range(FW):
                lit = g[y] & (0x80 >> x)
                pix[row * FH + y][col * FW + x] = (colour, BLACK) if lit else (BLACK, colour)
    x0, y0, w, h = RECT
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            pix[y][x] = (WHITE, BLACK)
    return pix, cells


def lum(c):
    return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            if depth != 8 or ctype != 2:
                sys.exit(f"{path}: not 8-bit RGB")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    rows = []
    for y in range(height):
        line = raw[y * stride : (y + 1) * stride]
        if line[0] != 0:
            sys.exit(f"{path}: filtered lines are not read")
        rows.append([tuple(line[1 + 3 * x : 4 + 3 * x]) for x in range(width)])
    return width, height, rows


def write_png(path, rows):
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF
        )

    ihdr = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr))
        f.write(chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def compare(rows, pix, cells):
    """The list of faults; empty on a match."""
    faults = []
    if len(rows) != H or len(rows[0]) != W:
        return [f"picture is {len(rows[0])}x{len(rows)}, expected {W}x{H}"]
    bad_cells = set()
    for y in range(H):
        for x in range(W):
            want, other = pix[y][x]
            got = lum(rows[y][x])
            if abs(got - lum(want)) >= abs(got - lum(other)) and want != other:
                bad_cells.add((y // FH, x // FW))
    for row, col in sorted(bad_cells):
        ch = cells.get((row, col), (" ", None))[0]
        faults.append(f"cell ({row}, {col}) expected {ch!r}: its shape differs")
    for (row, col), (ch, colour) in sorted(cells.items()):
        if colour in (GREY,) or ch == " ":
            continue
        lit = [
            rows[row * FH + y][col * FW + x]
            for y in range(FH)
            for x in range(FW)
            if pix[row * FH + y][col * FW + x][0] == colour
        ]
        if not lit:
            continue
        mean = [sum(p[i] for p in lit) / len(lit) for i in range(3)]
        k = colour.index(max(colour))
        if any(mean[k] < mean[i] + 30 for i in range(3) if i != k):
            faults.append(f"cell ({row}, {col}) {ch!r} is not drawn in {colour}")
    return faults


def round_trip(rows):
    """The picture after the scan's Y'CbCr 4:2:2 form (chroma shared by two pixels)."""
    out = []
    for row in rows:
        line = []
        for x in range(0, len(row), 2):
            a, b = row[x], row[x + 1]
            ya, yb = (16 + (66 * p[0] + 129 * p[1] + 25 * p[2] + 128) / 256 for p in (a, b))
            r, g, bl = ((a[i] + b[i]) / 2 for i in range(3))
            cb = 128 + (-38 * r - 74 * g + 112 * bl + 128) / 256
            cr = 128 + (112 * r - 94 * g - 18 * bl + 128) / 256
            for yy in (ya, yb):
                l = 1.164 * (yy - 16)
                c = (l + 1.596 * (cr - 128), l - 0.813 * (cr - 128) - 0.392 * (cb - 128),
                     l + 2.017 * (cb - 128))
                line.append(tuple(int(max(0, min(255, v + 0.5))) for v in c))
        out.append(line)
    return out


def render(pix):
    return [[pix[y][x][0] for x in range(W)] for y in range(H)]


def self_test():
    import tempfile

    glyphs = load_font()
    pix, cells = expected(glyphs)
    good = round_trip(render(pix))
    assert not compare(good, pix, cells), compare(good, pix, cells)
    # One wrong glyph: "Norva" drawn as "Morva".
    wrong_text = [(0, 0, "Morva framebuffer console", GREY)] + TEXT[1:]
    wrong = round_trip(render(expected(glyphs, wrong_text)[0]))
    faults = compare(wrong, pix, cells)
    assert faults == ["cell (0, 0) expected 'N': its shape differs"], faults
    # A word in the wrong colour.
    blue_text = TEXT[:2] + [(1, 4, "green", (0, 0, 0xAA))] + TEXT[3:]
    faults = compare(round_trip(render(expected(glyphs, blue_text)[0])), pix, cells)
    assert faults and all("green" not in f or "not drawn" in f for f in faults), faults
    # The PNG path: a written picture is read back and judged the same.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "p.png")
        write_png(path, good)
        assert not compare(read_png(path)[2], pix, cells)
        write_png(path, wrong)
        assert compare(read_png(path)[2], pix, cells)
    print("fbcon_picture self-test: ok")
    return 0


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if sys.argv[1] == "--self-test":
        return self_test()
    glyphs = load_font()
    pix, cells = expected(glyphs)
    _, _, rows = read_png(sys.argv[1])
    faults = compare(rows, pix, cells)
    for f in faults[:20]:
        print(f)
    print("fbcon picture: " + ("match" if not faults else f"{len(faults)} faults"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
