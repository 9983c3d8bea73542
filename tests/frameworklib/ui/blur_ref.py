# Three box blurs of one channel with numpy: edge-replicated moving averages, each rounded to a byte.
# usage: blur_ref.py in.raw out.raw width height x y w h sigma  (one byte per pixel, row-major)
import math
import sys

import numpy as np


def box(plane, r, axis):
    if r <= 0 or plane.shape[axis] < 2 * r + 1:
        return plane
    padded = np.pad(plane.astype(np.int64), [(r, r) if a == axis else (0, 0) for a in range(2)], mode="edge")
    c = np.cumsum(padded, axis=axis)
    c = np.insert(c, 0, 0, axis=axis)
    n = plane.shape[axis]
    hi = np.take(c, np.arange(2 * r + 1, 2 * r + 1 + n), axis=axis)
    lo = np.take(c, np.arange(0, n), axis=axis)
    return np.floor((hi - lo) / (2 * r + 1) + 0.5).astype(np.int64)


def sizes(sigma):
    wl = int(math.sqrt(4 * sigma * sigma + 1))
    if wl % 2 == 0:
        wl -= 1
    m = int((12 * sigma * sigma - 3 * wl * (wl + 4) - 9) / (-4 * (wl + 1)) + 0.5)
    return [wl if m > k else wl + 2 for k in range(3)]


src, dst, width, height, x, y, w, h, sigma = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
img = np.fromfile(src, dtype=np.uint8).reshape(height, width).astype(np.int64)
part = img[y:y + h, x:x + w]
for s in sizes(sigma):
    part = box(box(part, (s - 1) // 2, 1), (s - 1) // 2, 0)
img[y:y + h, x:x + w] = part
img.astype(np.uint8).tofile(dst)
