#!/usr/bin/env python3
"""Draws the settings dialog's pictures into image/ (run by hand; the output is kept in the
repository): the discoverable switch off and on, the name field's clear button, the question
mark beside it and the display-settings button. Uses the rasteriser of
UI/resources/draw-images.py."""
import importlib.util
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "image")

_spec = importlib.util.spec_from_file_location(
    "draw_images", os.path.join(HERE, "..", "resources", "draw-images.py"))
draw = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(draw)

BLUE = (0x27, 0x9F, 0xFD, 255)
GREY = (0xC8, 0xC8, 0xC8, 255)
DARK = (0x74, 0x74, 0x74, 255)
WHITE = (255, 255, 255, 255)


def save(name, width, height, shapes):
    draw.png(os.path.join(OUT, name), width, height, draw.render(width, height, shapes))


def pill(x0, y0, x1, y1):
    """A rounded bar from (x0, y0) to (x1, y1), its ends half circles."""
    r = (y1 - y0) / 2.0
    return draw.segment(x0 + r, y0 + r, x1 - r, y0 + r, r)


def switch(name, on):
    # 54 x 30: a track of 44 x 22 centred, and a knob at the end the state names.
    track = pill(5, 4, 49, 26)
    knob_x = 38 if on else 16
    save(name, 54, 30, [(track, BLUE if on else GREY), (draw.disc(knob_x, 15, 9), WHITE)])


def clear(name, ground):
    cross = WHITE
    save(name, 14, 14, [(draw.disc(7, 7, 6.5), ground),
                        (draw.segment(4.5, 4.5, 9.5, 9.5, 0.9), cross),
                        (draw.segment(9.5, 4.5, 4.5, 9.5, 0.9), cross)])


def question(name, colour):
    hook = draw.ring_arc(12, 9.5, 3.6, 1.1, 180, 360)
    right = draw.ring_arc(12, 9.5, 3.6, 1.1, 0, 80)
    stem = draw.segment(12.6, 13.0, 12, 14.8, 1.1)
    save(name, 24, 24, [(draw.ring_arc(12, 12, 9, 0.9, 0, 360), colour), (hook, colour),
                        (right, colour), (stem, colour), (draw.disc(12, 17.6, 1.2), colour)])


def display_setting():
    # A small monitor on its foot.
    def frame(x, y):
        inner = 2.5 <= x <= 13.5 and 3.5 <= y <= 10.5
        outer = 1 <= x <= 15 and 2 <= y <= 12
        return outer and not inner
    save("btn_display_setting.png", 16, 16,
         [(frame, DARK), (draw.segment(8, 12, 8, 14, 0.9), DARK),
          (draw.segment(5, 14.3, 11, 14.3, 0.8), DARK)])


def main():
    os.makedirs(OUT, exist_ok=True)
    switch("be_searched_close.png", False)
    switch("be_searched_open.png", True)
    clear("device_name_clear.png", (0xC8, 0xC8, 0xC8, 255))
    clear("device_name_clear_hover.png", (0xA0, 0xA0, 0xA0, 255))
    clear("device_name_clear_press.png", (0x80, 0x80, 0x80, 255))
    question("device_name_what_is.png", (0xA8, 0xA8, 0xA8, 255))
    question("device_name_what_is_hover.png", BLUE)
    question("device_name_what_is_press.png", (0x1A, 0x7F, 0xD0, 255))
    display_setting()


if __name__ == "__main__":
    main()
