#!/usr/bin/env python3
"""Draws the program's pictures into resources/: icons 111 (32x32 and 16x16),
112 (idle) and 113 (connected), 16x16, and the dialog's banner, bitmap 122,
302x65, all in the 16 colours of the standard VGA palette.

Python 3 standard library only. Run it again after changing a picture; the
generated files are kept in the repository so that a build needs no Python.
"""
import os
import struct
import sys

# The 16-colour palette every Windows device has, as (red, green, blue).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER = range(8)
GREY, RED, LIME, YELLOW, BLUE, FUCHSIA, AQUA, WHITE = range(8, 16)
CLEAR = None  # transparent pixel of an icon


def canvas(width, height, fill):
    return [[fill] * width for _ in range(height)]


def rect(pixels, x0, y0, x1, y1, colour):
    """Fills the rectangle from (x0, y0) to (x1, y1), both inclusive."""
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            pixels[y][x] = colour


def packed_rows_4bpp(pixels, opaque_fill=BLACK):
    """Rows bottom-up, two pixels a byte, each row padded to 4 bytes."""
    rows = []
    for row in reversed(pixels):
        values = [opaque_fill if p is CLEAR else p for p in row]
        if len(values) % 2:
            values.append(0)
        data = bytes((values[i] << 4) | values[i + 1] for i in range(0, len(values), 2))
        data += b"\0" * (-len(data) % 4)
        rows.append(data)
    return b"".join(rows)


def mask_rows(pixels):
    """The AND mask of an icon: 1 where the pixel is transparent."""
    rows = []
    for row in reversed(pixels):
        bits = 0
        data = bytearray()
        for i, p in enumerate(row):
            bits = (bits << 1) | (1 if p is CLEAR else 0)
            if i % 8 == 7:
                data.append(bits)
                bits = 0
        if len(row) % 8:
            data.append(bits << (8 - len(row) % 8))
        data += b"\0" * (-len(data) % 4)
        rows.append(bytes(data))
    return b"".join(rows)


def palette_bytes():
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)


def info_header(width, height, image_size):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, image_size, 0, 0, 16, 0)


def write_ico(path, images):
    """An .ico file holding the given images (lists of rows), 16 colours each."""
    entries = []
    blobs = []
    offset = 6 + 16 * len(images)
    for pixels in images:
        height = len(pixels)
        width = len(pixels[0])
        xor = packed_rows_4bpp(pixels)
        mask = mask_rows(pixels)
        # An icon's header counts the colour rows and the mask rows together.
        blob = info_header(width, height * 2, len(xor) + len(mask)) + palette_bytes() + xor + mask
        entries.append(struct.pack("<BBBBHHII", width, height, 16, 0, 1, 4, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, len(images)))
        f.write(b"".join(entries))
        f.write(b"".join(blobs))


def write_bmp(path, pixels):
    height = len(pixels)
    width = len(pixels[0])
    data = packed_rows_4bpp(pixels)
    header_size = 14 + 40 + 64
    with open(path, "wb") as f:
        f.write(struct.pack("<2sIHHI", b"BM", header_size + len(data), 0, 0, header_size))
        f.write(info_header(width, height, len(data)))
        f.write(palette_bytes())
        f.write(data)


def monitor_16(screen, mark):
    """A small monitor: frame, screen of the given colour, stand; an optional
    link mark (two joined rings) in the lower right corner."""
    p = canvas(16, 16, CLEAR)
    rect(p, 0, 1, 15, 11, BLACK)      # outline
    rect(p, 1, 2, 14, 10, SILVER)     # bezel
    rect(p, 2, 3, 13, 9, screen)      # screen
    rect(p, 6, 12, 9, 12, GREY)       # neck
    rect(p, 3, 13, 12, 14, BLACK)     # foot
    rect(p, 4, 13, 11, 13, GREY)
    if screen == GREY:
        # A dark screen: one dim line where a picture would be.
        rect(p, 4, 6, 11, 6, SILVER)
    if mark:
        # Two interlocked rings, drawn over the corner so they show on any
        # taskbar colour.
        for (x0, y0) in ((8, 8), (11, 11)):
            rect(p, x0, y0, x0 + 4, y0 + 4, BLACK)
            rect(p, x0 + 1, y0 + 1, x0 + 3, y0 + 3, YELLOW)
            rect(p, x0 + 2, y0 + 2, x0 + 2, y0 + 2, BLACK)
        rect(p, 11, 11, 12, 12, YELLOW)
        # A few lit pixels on the screen: something is being watched.
        rect(p, 3, 4, 6, 4, WHITE)
        rect(p, 3, 6, 5, 6, WHITE)
    return p


def app_icon(size):
    """The application icon: a monitor with a blue screen and a Q on it."""
    s = size / 32.0
    p = canvas(size, size, CLEAR)

    def r(x0, y0, x1, y1, c):
        rect(p, int(x0 * s), int(y0 * s), int((x1 + 1) * s) - 1, int((y1 + 1) * s) - 1, c)

    r(0, 2, 31, 23, BLACK)
    r(1, 3, 30, 22, SILVER)
    r(3, 5, 28, 20, NAVY)
    r(12, 24, 19, 25, GREY)
    r(6, 26, 25, 29, BLACK)
    r(7, 27, 24, 28, GREY)
    # The Q: a ring and its tail.
    r(11, 7, 20, 8, WHITE)
    r(11, 16, 20, 17, WHITE)
    r(9, 9, 10, 15, WHITE)
    r(21, 9, 22, 15, WHITE)
    r(17, 14, 18, 15, AQUA)
    r(19, 16, 20, 17, AQUA)
    r(21, 18, 23, 19, AQUA)
    return p


# A 5 x 7 font of the letters the banner needs, one string per row.
FONT = {
    "Q": [".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"],
    "u": [".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#"],
    "o": [".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."],
    "r": [".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."],
    "v": [".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "a": [".....", ".....", ".###.", "....#", ".####", "#...#", ".####"],
    "l": [".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "e": [".....", ".....", ".###.", "#...#", "#####", "#....", ".###."],
    "x": [".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"],
    "S": [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "F": ["#####", "#....", "#....", "####.", "#....", "#....", "#...."],
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "3": ["####.", "....#", "....#", ".###.", "....#", "....#", "####."],
    ".": [".....", ".....", ".....", ".....", ".....", ".##..", ".##.."],
    " ": [".....", ".....", ".....", ".....", ".....", ".....", "....."],
}


def draw_text(pixels, text, x, y, scale, colour, shadow=None):
    for ch in text:
        glyph = FONT[ch]
        for gy, row in enumerate(glyph):
            for gx, cell in enumerate(row):
                if cell != "#":
                    continue
                px, py = x + gx * scale, y + gy * scale
                if shadow is not None:
                    rect(pixels, px + 2, py + 2, px + scale + 1, py + scale + 1, shadow)
                rect(pixels, px, py, px + scale - 1, py + scale - 1, colour)
        x += (len(glyph[0]) + 1) * scale
    return x


def text_width(text, scale):
    return sum((len(FONT[ch][0]) + 1) * scale for ch in text) - scale


def banner():
    """The dialog's banner. The dialog is narrower than the picture on most
    screens, so everything that matters sits in its left 210 pixels; the rest
    only carries the bands on."""
    width, height = 302, 65
    p = canvas(width, height, NAVY)
    # Bands that darken towards the bottom, and a bright rule under them.
    rect(p, 0, 0, width - 1, 3, BLUE)
    rect(p, 0, 52, width - 1, 64, BLACK)
    rect(p, 0, 51, width - 1, 51, AQUA)
    # The small monitor of the icons, twice as large, at the left.
    icon = monitor_16(LIME, True)
    for y in range(16):
        for x in range(16):
            if icon[y][x] is not CLEAR:
                rect(p, 4 + x * 2, 10 + y * 2, 4 + x * 2 + 1, 10 + y * 2 + 1, icon[y][x])
    draw_text(p, "Quorvalex", 42, 14, 3, WHITE, shadow=BLACK)
    draw_text(p, "RFB 3.3 Server", 42, 55, 1, SILVER)
    return p


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    out = sys.argv[1] if len(sys.argv) > 1 else root
    os.makedirs(out, exist_ok=True)
    write_ico(os.path.join(out, "app.ico"), [app_icon(32), app_icon(16)])
    write_ico(os.path.join(out, "idle.ico"), [monitor_16(GREY, False)])
    write_ico(os.path.join(out, "connected.ico"), [monitor_16(LIME, True)])
    write_bmp(os.path.join(out, "banner.bmp"), banner())


if __name__ == "__main__":
    main()
