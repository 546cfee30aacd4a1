#!/usr/bin/env python3
"""Draws tolvex.png (the same picture as tolvex.svg) at a given size without any image library:
rounded rectangles and a ring, 4x4 supersampled, written as an RGBA PNG with zlib."""
import struct
import sys
import zlib

# (x, y, w, h, radius, colour) in the 256-unit space of tolvex.svg, painted in order.
RECTS = [
    (8, 8, 240, 240, 40, (0x1F, 0x5F, 0xA8)),
    (36, 44, 184, 44, 10, (0xFF, 0xFF, 0xFF)),
    (36, 100, 184, 112, 8, (0xE8, 0xEE, 0xF7)),
    (52, 116, 120, 14, 7, (0x9A, 0xAE, 0xC8)),
    (44, 142, 168, 28, 6, (0xF2, 0x8C, 0x28)),
    (52, 149, 136, 14, 7, (0xFF, 0xFF, 0xFF)),
    (52, 184, 96, 14, 7, (0x9A, 0xAE, 0xC8)),
]
RING = (188, 66, 11, 3, (0x1F, 0x5F, 0xA8))  # centre, radius, half the stroke width


def in_rect(px, py, r):
    x, y, w, h, rad, _ = r
    if px < x or py < y or px > x + w or py > y + h:
        return False
    cx = min(max(px, x + rad), x + w - rad)
    cy = min(max(py, y + rad), y + h - rad)
    return (px - cx) ** 2 + (py - cy) ** 2 <= rad * rad


def colour_at(px, py):
    c = None
    for r in RECTS:
        if in_rect(px, py, r):
            c = r[5]
    cx, cy, rad, half, col = RING
    d = ((px - cx) ** 2 + (py - cy) ** 2) ** 0.5
    if abs(d - rad) <= half:
        c = col
    # the handle of the magnifier: a short thick line down to the right
    t = ((px - cx) + (py - cy)) / 2
    if rad <= t * 1.414 <= rad + 10 and abs((px - cx) - (py - cy)) <= 4.2:
        c = col
    return c


def draw(size):
    ss = 4
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = colour_at((x + (sx + 0.5) / ss) * 256 / size,
                                  (y + (sy + 0.5) / ss) * 256 / size)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
            n = ss * ss
            a = acc[3] // n
            if a:
                cover = acc[3] // 255
                row += bytes([acc[0] // cover, acc[1] // cover, acc[2] // cover, a])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    head = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 48
    out = sys.argv[2] if len(sys.argv) > 2 else "tolvex-%d.png" % size
    with open(out, "wb") as f:
        f.write(png(size, draw(size)))
