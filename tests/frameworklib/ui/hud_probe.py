# Probes of a screenshot of the debug monitors, one answer line each:
#   "max x0,y0,x1,y1"         -> the largest red value in the box (x1, y1 exclusive)
#   "count x0,y0,x1,y1 r,g,b" -> the number of pixels of exactly that colour in the box
#   "xs y x0,x1 r,g,b"        -> the x positions in row y (x0 to x1 exclusive) whose pixel has that colour
# usage: hud_probe.py file.png probe...
import sys

from PIL import Image

img = Image.open(sys.argv[1]).convert("RGB")
px = img.load()
for probe in sys.argv[2:]:
    kind, _, rest = probe.partition(" ")
    args = rest.split(" ")
    if kind == "max":
        x0, y0, x1, y1 = map(int, args[0].split(","))
        print(max(px[x, y][0] for y in range(y0, y1) for x in range(x0, x1)))
    elif kind == "count":
        x0, y0, x1, y1 = map(int, args[0].split(","))
        colour = tuple(map(int, args[1].split(",")))
        print(sum(1 for y in range(y0, y1) for x in range(x0, x1) if px[x, y] == colour))
    elif kind == "xs":
        y = int(args[0])
        x0, x1 = map(int, args[1].split(","))
        colour = tuple(map(int, args[2].split(",")))
        print(" ".join(str(x) for x in range(x0, x1) if px[x, y] == colour))
    else:
        raise SystemExit("unknown probe " + probe)
