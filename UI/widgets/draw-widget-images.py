#!/usr/bin/env python3
"""Draws the custom widgets' pictures into image/ (run by hand; the output is kept in the
repository): the default avatar and the round frame laid over every avatar. Uses the rasteriser
of UI/resources/draw-images.py."""
import importlib.util
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "image")
SIZE = 64

_spec = importlib.util.spec_from_file_location(
    "draw_images", os.path.join(HERE, "..", "resources", "draw-images.py"))
draw = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(draw)


def default_avatar():
    """A head and shoulders in white on a grey-blue disc."""
    c = SIZE / 2
    ground = (0xB8, 0xC4, 0xD0, 255)
    white = (255, 255, 255, 255)

    def shoulders(x, y):
        # The upper half of an ellipse below the head, clipped by the disc.
        return y >= 40 and ((x - c) / 20.0) ** 2 + ((y - 60) / 20.0) ** 2 <= 1.0 \
            and (x - c) ** 2 + (y - c) ** 2 <= (c - 0.5) ** 2

    shapes = [(draw.disc(c, c, c - 0.5), ground),
              (draw.disc(c, 25, 11), white),
              (shoulders, white)]
    draw.png(os.path.join(OUT, "user_default_login_img.png"), SIZE, SIZE,
             draw.render(SIZE, SIZE, shapes))


def avatar_mask():
    """Opaque corners in the title bar's colour around a transparent disc, with a thin white
    ring, so a square picture shows as a round avatar."""
    c = SIZE / 2
    title = (0xE9, 0xE9, 0xE9, 255)
    ring = (255, 255, 255, 255)

    def corners(x, y):
        return (x - c) ** 2 + (y - c) ** 2 > (c - 1) ** 2

    def edge(x, y):
        d = math.hypot(x - c, y - c)
        return c - 2.5 <= d <= c - 1

    shapes = [(corners, title), (edge, ring)]
    draw.png(os.path.join(OUT, "user_avatar_mask.png"), SIZE, SIZE,
             draw.render(SIZE, SIZE, shapes))


def main():
    os.makedirs(OUT, exist_ok=True)
    default_avatar()
    avatar_mask()


if __name__ == "__main__":
    main()
