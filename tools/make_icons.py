#!/usr/bin/env python3
"""Draws the application icon (a green chevron on a dark rounded square) into icons/.

Writes 32x32.png, 128x128.png, 128x128@2x.png, icon.png (512 px) and icon.ico (16, 24, 32, 48,
64 and 256 px, 32 bits per pixel). Standard library only; run it again after changing the drawing.
"""
import math
import os
import struct
import sys
import zlib

BACKGROUND_TOP = (0x1b, 0x23, 0x2e)
BACKGROUND_BOTTOM = (0x0b, 0x0f, 0x14)
ACCENT_TOP = (0x8b, 0xf5, 0xb8)
ACCENT_BOTTOM = (0x3d, 0xdc, 0x84)
SAMPLES = 4  # per axis, for smooth edges


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def rounded_square(x, y, radius):
    """True when (x, y) in [0,1]^2 lies inside the square with rounded corners."""
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


CHEVRON = [((0.27, 0.28), (0.5, 0.74)), ((0.5, 0.74), (0.73, 0.28))]


def sample(x, y, size):
    if not rounded_square(x, y, 0.22):
        return None
    stroke = 0.085 if size >= 32 else 0.11  # thicker at small sizes so it stays legible
    if any(segment_distance(x, y, *a, *b) <= stroke for a, b in CHEVRON):
        return mix(ACCENT_TOP, ACCENT_BOTTOM, y)
    return mix(BACKGROUND_TOP, BACKGROUND_BOTTOM, y)


def render(size):
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            r = g = b = a = 0.0
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    c = sample((i + (si + 0.5) / SAMPLES) / size, (j + (sj + 0.5) / SAMPLES) / size, size)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            n = SAMPLES * SAMPLES
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "icons")
    cache = {}

    def image(size):
        if size not in cache:
            cache[size] = png(render(size))
        return cache[size]

    files = {"32x32.png": image(32), "128x128.png": image(128), "128x128@2x.png": image(256),
             "icon.png": image(512),
             "icon.ico": ico([(s, image(s)) for s in (16, 24, 32, 48, 64, 256)])}
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
