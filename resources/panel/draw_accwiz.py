#!/usr/bin/env python3
"""Draws the account setup wizard's side picture, accwiz.png.

A teal gradient with the panel's ring emblem and three account figures.
Usage: draw_accwiz.py OUTPUT.png
"""
import math
import struct
import sys
import zlib

WIDTH, HEIGHT = 132, 300


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def coverage(d, edge):
    """Anti-aliased inside-ness of a point at signed distance d from an edge."""
    return max(0.0, min(1.0, edge - d + 0.5))


def pixel(x, y):
    top, bottom = (42, 140, 168), (16, 72, 92)
    colour = mix(top, bottom, y / (HEIGHT - 1))
    # The ring emblem, as on the window icon.
    cx, cy = WIDTH / 2, 78
    d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
    ring = min(coverage(d, 36), coverage(-d, -25))
    if x + 0.5 > cx and abs(y + 0.5 - cy) < 8:
        colour = mix(colour, (242, 158, 56), ring)
    else:
        colour = mix(colour, (255, 255, 255), ring)
    colour = mix(colour, (242, 158, 56), coverage(d, 12))
    # Three account figures: a head and shoulders each.
    for fx, fy, shade in ((34, 190, 0.5), (98, 190, 0.5), (66, 206, 1.0)):
        head = coverage(math.hypot(x + 0.5 - fx, y + 0.5 - fy), 11)
        # Shoulders: the upper half of an ellipse under the head.
        ex, ey = (x + 0.5 - fx) / 22, (y + 0.5 - (fy + 44)) / 28
        body = coverage((math.hypot(ex, ey) - 1) * 22, 0) if y + 0.5 <= fy + 44 else 0.0
        colour = mix(colour, (255, 255, 255), max(head, body) * shade)
    # A light rule near the foot.
    if 262 <= y <= 263 and 16 <= x < WIDTH - 16:
        colour = mix(colour, (255, 255, 255), 0.6)
    return colour


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw_accwiz.py OUTPUT.png")
    rows = [[pixel(x, y) for x in range(WIDTH)] for y in range(HEIGHT)]
    with open(sys.argv[1], "wb") as out:
        out.write(png(WIDTH, HEIGHT, rows))


if __name__ == "__main__":
    main()
