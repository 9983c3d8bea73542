# Reference of the skin image recolouring on Python's colorsys. Reads lines "A R G B pixel..." (pixels
# as premultiplied 0xAARRGGBB words) and prints the recoloured words, one line each.
import colorsys
import sys


def recolour(A, R, G, B, pixel):
    pa = pixel >> 24
    red, green, blue = (pixel >> 16) & 255, (pixel >> 8) & 255, pixel & 255
    if A == 0:
        return (pa << 24) | ((pa * R // 255) << 16) | ((pa * G // 255) << 8) | (pa * B // 255)
    H, S, V = colorsys.rgb_to_hsv(R / 255, G / 255, B / 255)
    pr, pg, pb = (c * pa / 255 / 255 for c in (red, green, blue))
    _, ps, pv = colorsys.rgb_to_hsv(pr, pg, pb)
    s, v = ps * S, V * pv
    if s == 0:
        out = (min(0.9, 2 * V * (pr + pg + pb) / 3),) * 3
    else:
        out = colorsys.hsv_to_rgb(H, s, v)
    alpha = pa * A // 255
    ch = [min(alpha, int(min(max(c, 0.0), 1.0) * A)) for c in out]
    return (alpha << 24) | (ch[0] << 16) | (ch[1] << 8) | ch[2]


for line in sys.stdin:
    words = [int(w, 0) for w in line.split()]
    if words:
        print(" ".join("0x%08X" % recolour(*words[:4], p) for p in words[4:]))
