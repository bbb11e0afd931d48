#!/usr/bin/env python3
"""Draws the program's small interface pictures into image/ (run by hand; the output is kept in
the repository). Pure Python: shapes are rasterised with 4x4 supersampling and written as RGBA
PNG, and the loading animation as an uncompressed-code GIF."""
import math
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


def render(width, height, shapes):
    """shapes: list of (inside(x, y) -> bool, (r, g, b, a)); later shapes paint over earlier."""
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
                        acc[0] += colour[0] * a
                        acc[1] += colour[1] * a
                        acc[2] += colour[2] * a
                        acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            i = (y * width + x) * 4
            if alpha > 0:
                pixels[i] = int(round(acc[0] / acc[3]))
                pixels[i + 1] = int(round(acc[1] / acc[3]))
                pixels[i + 2] = int(round(acc[2] / acc[3]))
                pixels[i + 3] = int(round(alpha * 255))
    return pixels


def segment(x0, y0, x1, y1, half_width):
    def inside(x, y):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
        cx, cy = x0 + t * dx, y0 + t * dy
        return (x - cx) ** 2 + (y - cy) ** 2 <= half_width ** 2
    return inside


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring_arc(cx, cy, r, half_width, start_deg, end_deg):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if abs(d - r) > half_width:
            return False
        a = math.degrees(math.atan2(y - cy, x - cx)) % 360
        return start_deg <= a <= end_deg
    return inside


def triangle(p0, p1, p2):
    def sign(a, b, c):
        return (a[0] - c[0]) * (b[1] - c[1]) - (b[0] - c[0]) * (a[1] - c[1])

    def inside(x, y):
        p = (x, y)
        d1, d2, d3 = sign(p, p0, p1), sign(p, p1, p2), sign(p, p2, p0)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)
    return inside


def close_icon(name, cross, ground=None):
    shapes = []
    if ground is not None:
        shapes.append((disc(12, 12, 11), ground))
    shapes.append((segment(7.5, 7.5, 16.5, 16.5, 1.1), cross))
    shapes.append((segment(16.5, 7.5, 7.5, 16.5, 1.1), cross))
    png(os.path.join(OUT, name), 24, 24, render(24, 24, shapes))


def warn_icon():
    orange = (0xFF, 0x9C, 0x1A, 255)
    white = (255, 255, 255, 255)
    shapes = [(disc(17, 17, 16), orange),
              (segment(17, 8.5, 17, 20, 2.0), white),
              (disc(17, 25.5, 2.2), white)]
    png(os.path.join(OUT, "warn.png"), 34, 34, render(34, 34, shapes))


def refresh_icon(name, colour):
    shapes = [(ring_arc(15, 15, 9, 1.6, 0, 300), colour),
              (triangle((24.5, 6.0), (25.5, 15.5), (17.5, 11.5)), colour)]
    png(os.path.join(OUT, name), 30, 30, render(30, 30, shapes))


def gif_loading(path, size=72, frames=12):
    """A spinner of twelve dots; each frame brightens the next dot. Palette: 0 white (transparent),
    1..4 greys to blue."""
    palette = [(255, 255, 255), (0xDD, 0xE6, 0xEE), (0xA9, 0xCF, 0xF0), (0x63, 0xB2, 0xF5),
               (0x27, 0x9F, 0xFD)]
    while len(palette) < 8:
        palette.append((0, 0, 0))
    cx = cy = size / 2
    radius = size * 0.36
    dot = size * 0.07
    data = bytearray()
    data += b"GIF89a" + struct.pack("<HHBBB", size, size, 0xF2, 0, 0)
    for r, g, b in palette:
        data += bytes((r, g, b))
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for f in range(frames):
        index = [0] * (size * size)
        for k in range(12):
            age = (f - k) % 12
            shade = 4 if age == 0 else 3 if age == 1 else 2 if age == 2 else 1
            a = 2 * math.pi * k / 12 - math.pi / 2
            dx, dy = cx + radius * math.cos(a), cy + radius * math.sin(a)
            for y in range(int(dy - dot - 1), int(dy + dot + 2)):
                for x in range(int(dx - dot - 1), int(dx + dot + 2)):
                    if 0 <= x < size and 0 <= y < size and (x + 0.5 - dx) ** 2 + (y + 0.5 - dy) ** 2 <= dot * dot:
                        index[y * size + x] = shade
        # graphic control: 80 ms, transparent index 0, restore to background
        data += b"\x21\xF9\x04\x09" + struct.pack("<H", 8) + b"\x00\x00"
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, size, size, 0)
        # LZW with a clear code before the table grows: every code stays 4 bits wide.
        min_code = 3
        clear, end = 1 << min_code, (1 << min_code) + 1
        codes = []
        for i, v in enumerate(index):
            if i % 6 == 0:
                codes.append(clear)
            codes.append(v)
        codes.append(end)
        bits, nbits, out = 0, 0, bytearray()
        for c in codes:
            bits |= c << nbits
            nbits += 4
            while nbits >= 8:
                out.append(bits & 0xFF)
                bits >>= 8
                nbits -= 8
        if nbits:
            out.append(bits & 0xFF)
        data += bytes((min_code,))
        for i in range(0, len(out), 255):
            block = out[i:i + 255]
            data += bytes((len(block),)) + block
        data += b"\x00"
    data += b"\x3B"
    with open(path, "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    close_icon("dialog_close.png", (0x99, 0x99, 0x99, 255))
    close_icon("dialog_close_hover.png", (255, 255, 255, 255), (0xF0, 0x4B, 0x4B, 255))
    close_icon("dialog_close_press.png", (255, 255, 255, 255), (0xC8, 0x32, 0x32, 255))
    warn_icon()
    refresh_icon("qr_refresh.png", (0x27, 0x9F, 0xFD, 255))
    refresh_icon("qr_refresh_hover.png", (0x17, 0x8F, 0xED, 255))
    refresh_icon("qr_refresh_press.png", (0x07, 0x7F, 0xDD, 255))
    gif_loading(os.path.join(OUT, "loading.gif"))


if __name__ == "__main__":
    main()
