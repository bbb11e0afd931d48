#!/usr/bin/env python3
"""Draws the about component's picture into image/ (run by hand; the output is kept in the
repository): app_logo.png, a 124 x 124 rounded blue square with a white monitor and a white phone
beside it (the style sheets show it at 62 x 62, so it stays sharp at twice the factor). Uses the
rasteriser and PNG writer of UI/resources/draw-images.py."""
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "image")

_spec = importlib.util.spec_from_file_location(
    "draw_images", os.path.join(HERE, "..", "resources", "draw-images.py"))
draw = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(draw)


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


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
    draw.png(os.path.join(OUT, "app_logo.png"), size, size, draw.render(size, size, shapes))


if __name__ == "__main__":
    main()
