# Writes a solid image with Pillow: write_image.py path width height r g b a
# The format follows the extension (.png, .jpg, .tif).
import sys

from PIL import Image

path, w, h, r, g, b, a = sys.argv[1], *map(int, sys.argv[2:8])
img = Image.new("RGBA", (w, h), (r, g, b, a))
if path.endswith(".jpg"):
    img = img.convert("RGB")
img.save(path)
