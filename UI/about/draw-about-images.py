#!/usr/bin/env python3
"""Draws the about component's picture into image/ (run by hand; the output is kept in the
repository): app_logo.png, a 124 x 124 rounded blue square with a white monitor and a white phone
beside it (the style sheets show it at 62 x 62, so it stays sharp at twice the factor)."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "image")
SS = 4  # supersampling per axis


def png(path, width, height, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def render(width, height, shapes):
    pixels = [0] * (width * height * 4)
    for y in range(height):
        for x in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    px = x + (sx + 0.5) / SS
                    py = y + (sy + 0.5) / SS
                    colour = None
                    for inside, c in shapes:
                        if inside(px, py):
                            colour = c
                    if colour is not None:
                        a = colour[3] / 255.0
                        for k in range(3):
                            acc[k] += colour[k] * a
                        acc[3] += a
            n = SS * SS
            i = (y * width + x) * 4
            if acc[3] > 0:
                pixels[i:i + 3] = [int(round(acc[k] / acc[3])) for k in range(3)]
            pixels[i + 3] = int(round(255 * acc[3] / n))
    return pixels


def main():
    os.makedirs(OUT, exist_ok=True)
    size = 124
    blue = (0x27, 0x9F, 0xFD, 255)
    white = (255, 255, 255, 255)
    shapes = [
        (rounded_rect(0, 0, size, size, 28), blue),
        # monitor: frame, screen cut-out, stand
        (rounded_rect(18, 32, 84, 78, 5), white),
        (rounded_rect(24, 38, 78, 72, 2), blue),
        (rounded_rect(45, 78, 57, 88, 0), white),
        (rounded_rect(36, 88, 66, 94, 3), white),
        # phone beside it
        (rounded_rect(88, 44, 108, 90, 4), white),
        (rounded_rect(92, 50, 104, 82, 1), blue),
    ]
    png(os.path.join(OUT, "app_logo.png"), size, size, render(size, size, shapes))


if __name__ == "__main__":
    main()
