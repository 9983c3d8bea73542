# Decodes a PNG with Pillow and answers probes, one line each:
#   "x,y"             -> "r g b a" of that pixel
#   "dark x0,y0,x1,y1" -> number of pixels with r+g+b < 384 in the box (x1, y1 exclusive)
# usage: probe_png.py file.png probe...
import sys

from PIL import Image

img = Image.open(sys.argv[1]).convert("RGBA")
px = img.load()
print(img.size[0], img.size[1])
for probe in sys.argv[2:]:
    if probe.startswith("dark "):
        x0, y0, x1, y1 = map(int, probe[5:].split(","))
        n = sum(1 for y in range(y0, y1) for x in range(x0, x1) if sum(px[x, y][:3]) < 384)
        print(n)
    else:
        x, y = map(int, probe.split(","))
        print(*px[x, y])
