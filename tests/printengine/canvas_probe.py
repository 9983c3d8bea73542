#!/usr/bin/env python3
"""Probes a canvas picture (one grey per level, white = no drop) or makes a bitmap for the bitmap import.

probe PNG          -> "bbox L T R B inked N" of every non-white pixel ("bbox none inked 0" when empty)
make PNG R,G,B ... -> a picture of 2-pixel-wide columns, one per colour, 3 rows high
"""
import sys

from PIL import Image


def probe(path):
    im = Image.open(path).convert("L")
    ink = im.point(lambda v: 255 if v < 255 else 0)
    box = ink.getbbox()
    inked = sum(1 for v in ink.getdata() if v)
    if box is None:
        print("bbox none inked 0")
    else:
        print("bbox %d %d %d %d inked %d" % (box[0], box[1], box[2], box[3], inked))


def make(path, colours):
    im = Image.new("RGB", (2 * len(colours), 3), (255, 255, 255))
    for i, c in enumerate(colours):
        rgb = tuple(int(v) for v in c.split(","))
        for x in (2 * i, 2 * i + 1):
            for y in range(3):
                im.putpixel((x, y), rgb)
    im.save(path)


if __name__ == "__main__":
    if sys.argv[1] == "probe":
        probe(sys.argv[2])
    else:
        make(sys.argv[2], sys.argv[3:])
