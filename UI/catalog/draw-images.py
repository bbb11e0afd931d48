#!/usr/bin/env python3
"""Draws the catalogue's small pictures into image/ (run by hand; the output is kept in the
repository): the home-page tick, the "more" arrow and the check box of the promotion dialog.
Uses the rasteriser and PNG writer of UI/resources/draw-images.py."""
import importlib.util
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "image")
BLUE = (0x00, 0x9F, 0xFF, 255)
BLUE_DARK = (0x00, 0x7F, 0xDF, 255)
GREY = (0x99, 0x99, 0x99, 255)
WHITE = (255, 255, 255, 255)

_spec = importlib.util.spec_from_file_location(
    "draw_images", os.path.join(HERE, "..", "resources", "draw-images.py"))
draw = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(draw)


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, w):
    return lambda x, y: (r - w) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def segment(x0, y0, x1, y1, hw):
    def inside(x, y):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy)) <= hw
    return inside


def tick(scale, hw):
    a = segment(0.25 * scale, 0.52 * scale, 0.43 * scale, 0.70 * scale, hw)
    b = segment(0.43 * scale, 0.70 * scale, 0.76 * scale, 0.32 * scale, hw)
    return lambda x, y: a(x, y) or b(x, y)


def main():
    os.makedirs(OUT, exist_ok=True)
    pictures = {
        "app_select.png": (12, 12, [(ring(6, 6, 5.8, 1.0), GREY)]),
        "app_select_checked.png": (12, 12, [(disc(6, 6, 5.8), BLUE), (tick(12, 0.8), WHITE)]),
        "app_more.png": (24, 24, [(segment(8, 10, 12, 14, 0.9), GREY),
                                  (segment(12, 14, 16, 10, 0.9), GREY)]),
        "app_more_hover.png": (24, 24, [(segment(8, 10, 12, 14, 0.9), BLUE_DARK),
                                        (segment(12, 14, 16, 10, 0.9), BLUE_DARK)]),
        "unchecked.png": (14, 14, [(rect(0.5, 0.5, 13.5, 13.5), GREY), (rect(1.5, 1.5, 12.5, 12.5), WHITE)]),
        "checked.png": (14, 14, [(rect(0.5, 0.5, 13.5, 13.5), BLUE), (tick(14, 0.9), WHITE)]),
    }
    for name, (w, h, shapes) in pictures.items():
        draw.png(os.path.join(OUT, name), w, h, draw.render(w, h, shapes))


if __name__ == "__main__":
    main()
