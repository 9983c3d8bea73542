#!/usr/bin/python3
"""Reads TIFF dumps with Pillow and prints, per file, one line: width, height and the raw pixel values
(white is zero) row by row, rows separated by '|'; or 'error <reason>' when Pillow cannot read it."""
import sys

from PIL import Image

for path in sys.argv[1:]:
    try:
        im = Image.open(path)
        im.load()
        bits = im.tag_v2[258]
        bits = bits[0] if isinstance(bits, tuple) else bits
        top = (1 << bits) - 1
        values = list(im.getdata())
        w, h = im.size
        raw = [round((255 - v) * top / 255) for v in values]
        rows = "|".join(",".join(str(v) for v in raw[y * w:(y + 1) * w]) for y in range(h))
        print(f"{w} {h} {rows}")
    except Exception as e:  # noqa: BLE001 - the reason is the test's output
        print(f"error {e}")
