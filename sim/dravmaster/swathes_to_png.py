#!/usr/bin/python3
"""Pictures of what the controller simulators received: one PNG per board and swathe, and, given the layout
and the media advances, one PNG per channel; with --ink the ink the pictures hold.

  swathes_to_png.py RECORD_FOLDER [--out FOLDER] [--layout 1:1=0,1:2=1] [--advances 2558,2558] [--ink]

The record folder is the simulators' (QV_DRAVMASTER_RECORD): "QVHC<n>-swathes.txt" lists every swathe
(board, number, word, bytes, line bytes, bits per pixel, shared memory, file), "QVHC<n>-opcodes.txt" the
commands, of which opcode 6 gives the level map. Head data are 2-bit pixels four to a byte, the first in the
high bits; rows handed over in shared memory run from the section's end. A pixel is drawn darker for a
larger value (0 white, 3 black).

--layout maps controller:board to a channel; --advances are the media advances of the passes in head rows,
taken in turn: swathe s of a channel starts sum(advances of passes 0..s-1) rows down.
--ink prints, per controller and board, the drops of sizes 1 to 4 in the pictures and their ink in ml
(4, 7, 12 and 18 picolitres), counted from the PNGs written.
"""
import argparse
import os
import sys

import numpy as np
from PIL import Image, ImageChops

DROP_PICOLITRES = (4, 7, 12, 18)


def read_index(folder):
    swathes = []
    for name in sorted(os.listdir(folder)):
        if not (name.startswith("QVHC") and name.endswith("-swathes.txt")):
            continue
        controller = int(name[4:name.index("-")])
        with open(os.path.join(folder, name)) as f:
            for line in f:
                board, number, word, size, line_bytes, bits, shm, file = line.split()
                swathes.append(dict(controller=controller, board=int(board), number=int(number), word=int(word),
                                    size=int(size), line_bytes=int(line_bytes), bits=int(bits), shm=shm == "1",
                                    file=os.path.join(folder, file)))
    return swathes


def level_map(folder, controller):
    levels = (1, 2, 3)
    path = os.path.join(folder, "QVHC%d-opcodes.txt" % controller)
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                words = [int(w) for w in line.split()]
                if words and words[0] == 6:
                    levels = tuple(words[3:6])
    return levels


def picture(swathe):
    """The swathe as an 8-bit grey picture of its pixel values (0..3), rows top down."""
    with open(swathe["file"], "rb") as f:
        data = f.read()
    line_bytes, bits = swathe["line_bytes"], swathe["bits"]
    if line_bytes <= 0:
        return None
    per_byte = 8 // bits
    rows = len(data) // line_bytes
    lines = np.frombuffer(data, dtype=np.uint8, count=rows * line_bytes).reshape(rows, line_bytes)
    # Each byte's pixels side by side, the first from the high bits.
    shifts = np.array([8 - bits * (p + 1) for p in range(per_byte)], dtype=np.uint8)
    values = (lines[:, :, None] >> shifts) & ((1 << bits) - 1)
    img = Image.fromarray(np.ascontiguousarray(values.reshape(rows, line_bytes * per_byte), dtype=np.uint8), "L")
    if swathe["shm"]:
        img = img.transpose(Image.FLIP_TOP_BOTTOM)
    return img


def shade(img, bits):
    step = 255 // ((1 << bits) - 1)
    return img.point(lambda v: 255 - v * step)


def main(argv=None):
    """argv: the arguments after the program's name (None: the command line's)."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("record")
    parser.add_argument("--out")
    parser.add_argument("--layout", default="")
    parser.add_argument("--advances", default="")
    parser.add_argument("--ink", action="store_true")
    args = parser.parse_args(argv)
    out = args.out or args.record
    os.makedirs(out, exist_ok=True)

    swathes = read_index(args.record)
    drops = {}
    pictures = {}
    for s in swathes:
        img = picture(s)
        if img is None:
            continue
        path = os.path.join(out, "QVHC%d-B%d-S%04d.png" % (s["controller"], s["board"], s["number"]))
        shade(img, s["bits"]).save(path, compress_level=1)
        pictures[(s["controller"], s["board"], s["number"])] = (img, s)
        if args.ink:
            # Read back from the written PNG: the count is of what the picture shows.
            shown = Image.open(path).convert("L")
            step = 255 // ((1 << s["bits"]) - 1)
            histogram = shown.histogram()
            levels = level_map(args.record, s["controller"])
            counts = drops.setdefault((s["controller"], s["board"]), [0, 0, 0, 0])
            for value in range(1, min(3, (1 << s["bits"]) - 1) + 1):
                size = levels[value - 1]
                if 1 <= size <= 4:
                    counts[size - 1] += histogram[255 - value * step]

    if args.layout:
        channels = {}
        for item in args.layout.split(","):
            where, channel = item.split("=")
            controller, board = where.split(":")
            channels[(int(controller), int(board))] = int(channel)
        advances = [int(a) for a in args.advances.split(",")] if args.advances else []
        for channel in sorted(set(channels.values())):
            parts = [(key[2], img, s) for key, (img, s) in pictures.items() if channels.get(key[:2]) == channel]
            if not parts:
                continue
            parts.sort(key=lambda p: p[0])
            tops, top = [], 0
            for i, _ in enumerate(parts):
                tops.append(top)
                top += advances[i % len(advances)] if advances else parts[i][1].height
            width = max(img.width for _, img, _ in parts)
            height = max(t + img.height for t, (_, img, _) in zip(tops, parts))
            canvas = Image.new("L", (width, height), 0)
            for t, (_, img, s) in zip(tops, parts):
                # Overlapping passes add their drops: the largest value shows.
                region = canvas.crop((0, t, img.width, t + img.height))
                canvas.paste(ImageChops.lighter(region, img), (0, t))
            shade(canvas, parts[0][2]["bits"]).save(os.path.join(out, "channel%d.png" % channel), compress_level=1)

    if args.ink:
        for (controller, board), counts in sorted(drops.items()):
            ml = sum(c * v for c, v in zip(counts, DROP_PICOLITRES)) / 1e9
            print("%d %d %d %d %d %d %.12g" % (controller, board, counts[0], counts[1], counts[2], counts[3], ml))
    return 0


if __name__ == "__main__":
    sys.exit(main())
