#!/usr/bin/python3
# compare_png.py GOLDEN ACTUAL DIFF: exit 0 when both pictures have one size and every channel of every pixel
# is within 6; otherwise writes DIFF (the differing pixels in red over a faded copy of ACTUAL), says where
# it is, and exits 1.
import sys

from PIL import Image, ImageChops

TOLERANCE = 6


def main(golden_path, actual_path, diff_path):
    try:
        golden = Image.open(golden_path).convert("RGBA")
    except OSError as e:
        print("no golden picture %s (%s); QV_UPDATE_GOLDEN=1 writes it" % (golden_path, e))
        return 1
    actual = Image.open(actual_path).convert("RGBA")
    if golden.size != actual.size:
        print("size %s, golden %s: %s" % (actual.size, golden.size, actual_path))
        return 1
    difference = ImageChops.difference(golden, actual)
    worst = max(high for _, high in difference.getextrema())
    if worst <= TOLERANCE:
        return 0
    mask = difference.convert("RGB").point(lambda v: 255 if v > TOLERANCE else 0).convert("L")
    mask = mask.point(lambda v: 255 if v else 0)
    faded = Image.blend(actual.convert("RGB"), Image.new("RGB", actual.size, (255, 255, 255)), 0.7)
    faded.paste((255, 0, 0), mask=mask)
    faded.save(diff_path)
    count = sum(1 for v in mask.getdata() if v)
    print("%d pixels differ by more than %d (worst %d): %s, difference %s" % (count, TOLERANCE, worst,
                                                                              actual_path, diff_path))
    return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
