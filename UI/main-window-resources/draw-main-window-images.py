#!/usr/bin/env python3
"""Draws the main window's pictures into image/ (run by hand; the output is kept beside this
script). Uses the rasteriser and PNG writer of UI/resources/draw-images.py."""
import importlib.util
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "image")

_spec = importlib.util.spec_from_file_location(
    "draw_images", os.path.join(HERE, "..", "resources", "draw-images.py"))
draw = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(draw)


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def round_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_out, r_in):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def bar(x0, y0, x1, y1, half_width):
    """A thick line segment with round ends."""
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half_width * half_width
    return inside


def gear(cx, cy, r_body, r_teeth, r_hole, teeth):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if d < r_hole:
            return False
        if d <= r_body:
            return True
        if d > r_teeth:
            return False
        angle = math.atan2(y - cy, x - cx) * teeth / (2 * math.pi)
        return (angle - math.floor(angle)) < 0.5
    return inside


def save(name, width, height, shapes):
    draw.png(os.path.join(OUT, name), width, height, draw.render(width, height, shapes))


def main():
    os.makedirs(OUT, exist_ok=True)
    grey = (0x74, 0x74, 0x74, 255)
    blue = (0x27, 0x9F, 0xFD, 255)
    red = (0xE8, 0x4B, 0x3C, 255)
    title_icons = {
        "title_setting": lambda c: [(gear(12, 12, 6.5, 9, 3, 8), c)],
        "title_menu": lambda c: [(bar(5, 7, 19, 7, 1), c), (bar(5, 12, 19, 12, 1), c),
                                 (bar(5, 17, 19, 17, 1), c)],
        "title_min": lambda c: [(bar(5, 12, 19, 12, 1), c)],
        "title_close": lambda c: [(bar(6, 6, 18, 18, 1), c), (bar(18, 6, 6, 18, 1), c)],
    }
    for name, shapes in title_icons.items():
        save(name + ".png", 24, 24, shapes(grey))
        hover = red if name == "title_close" else blue
        save(name + "_hover.png", 24, 24, shapes(hover))

    # The login entry of the title bar: a person in a circle.
    light = (0xDA, 0xDA, 0xDA, 255)
    save("user_login.png", 24, 24, [
        (circle(12, 12, 12), light),
        (circle(12, 9, 4), grey),
        (lambda x, y: (x - 12) ** 2 + (y - 21) ** 2 <= 49 and y < 21, grey),
    ])

    # The connected phone.
    save("phone.png", 22, 36, [
        (round_rect(1, 1, 21, 35, 3), (0x3D, 0x3D, 0x3D, 255)),
        (rect(3, 5, 19, 29), (0x0, 0x78, 0xD7, 255)),
        (circle(11, 32, 1.5), (0xDA, 0xDA, 0xDA, 255)),
    ])

    # The thumbnail without a client: one monitor on its stand.
    save("compute.png", 180, 120, [
        (round_rect(10, 4, 170, 98, 5), (0x3D, 0x3D, 0x3D, 255)),
        (rect(16, 10, 164, 90), (0x00, 0x78, 0xD7, 255)),
        (rect(80, 98, 100, 110), (0x74, 0x74, 0x74, 255)),
        (round_rect(58, 108, 122, 116, 3), (0x74, 0x74, 0x74, 255)),
    ])


if __name__ == "__main__":
    main()
