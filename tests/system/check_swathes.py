#!/usr/bin/env python3
"""Rebuilds the swathes the printhead-controller simulators received into one picture per channel (board b of
controller 1 prints channel b - 1) and finds each channel's job picture in it exactly once, with nothing printed
elsewhere.

usage: check_swathes.py SOURCE_DIR RECORD_FOLDER PICTURE_FOLDER CHANNELS [ADVANCE]
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image


def main():
    source, record, folder, colours = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    out = os.path.join(folder, "pictures")
    command = [sys.executable, os.path.join(source, "sim/dravmaster/swathes_to_png.py"), record, "--out", out,
               "--layout", ",".join("1:%d=%d" % (c + 1, c) for c in range(colours))]
    if len(sys.argv) > 5:
        command += ["--advances", sys.argv[5]]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    for c in range(colours):
        with open(os.path.join(folder, "picture%d.txt" % c)) as f:
            want = np.array([[int(ch) for ch in line.strip()] for line in f])
        got = (255 - np.asarray(Image.open(os.path.join(out, "channel%d.png" % c)).convert("L"), dtype=int)) // 85
        wy, wx = np.argwhere(want)[0]
        gy, gx = np.argwhere(got)[0]
        dy, dx = gy - wy, gx - wx
        height, width = want.shape
        if dy < 0 or dx < 0 or dy + height > got.shape[0] or dx + width > got.shape[1]:
            print("channel %d: picture at %d,%d outside %s" % (c, dx, dy, got.shape))
            return 1
        region = got[dy:dy + height, dx:dx + width]
        if not np.array_equal(region, want):
            print("channel %d: %d pixels differ" % (c, np.count_nonzero(region != want)))
            return 1
        if np.count_nonzero(got) != np.count_nonzero(want):
            print("channel %d: pixels printed outside the picture" % c)
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
