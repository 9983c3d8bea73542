#!/usr/bin/python3
"""A remote-panel viewer written from the wire format alone: plain sockets, Pillow for the JPEG.

view PORT OUT.png [--rects N] [--send MSG,X,Y ...] [--timeout S]
    Connects, prints the hello, rebuilds the screen from the JPEG rectangles and prints one line
    per rectangle. After the first full-screen rectangle it sends the input records given, then
    waits for N more rectangles, saves the screen and ends.
psnr A.png B.png WIDTH HEIGHT
    PSNR in dB of the top-left WIDTH x HEIGHT of two pictures (RGB).
"""
import io
import socket
import struct
import sys
import time

import numpy
from PIL import Image


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def view(args):
    port, out = int(args[0]), args[1]
    rects_after = 0
    records = []
    timeout = 20.0
    i = 2
    while i < len(args):
        if args[i] == "--rects":
            rects_after = int(args[i + 1])
            i += 2
        elif args[i] == "--send":
            i += 1
            while i < len(args) and not args[i].startswith("--"):
                records.append(tuple(int(v) for v in args[i].split(",")))
                i += 1
        elif args[i] == "--timeout":
            timeout = float(args[i + 1])
            i += 2
        else:
            raise SystemExit("unknown argument " + args[i])

    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    word, x, y, w, h = struct.unpack("<Ihhhh", recv_exact(sock, 12))
    print("hello kind=%d flags=%d length=%d %d,%d %dx%d" % (word & 15, (word >> 4) & 15, word >> 8, x, y, w, h),
          flush=True)
    if word & 15 != 1 or word >> 8 != 0:
        raise SystemExit("not a hello")
    width, height = w, h
    screen = numpy.zeros((height, width, 3), numpy.uint8)
    full_seen = False
    after = 0
    deadline = time.monotonic() + timeout
    while not full_seen or after < rects_after:
        if time.monotonic() > deadline:
            raise SystemExit("timed out after %d rectangles" % after)
        word, x, y, w, h = struct.unpack("<Ihhhh", recv_exact(sock, 12))
        kind, flags, length = word & 15, (word >> 4) & 15, word >> 8
        if kind != 2 or flags != 3:
            raise SystemExit("unexpected frame kind %d flags %d" % (kind, flags))
        image = Image.open(io.BytesIO(recv_exact(sock, length)))
        if image.size != (w, h) or image.format != "JPEG":
            raise SystemExit("image %s %s for a %dx%d rectangle" % (image.format, image.size, w, h))
        if x < 0 or y < 0 or x + w > width or y + h > height:
            raise SystemExit("rectangle %d,%d %dx%d outside the panel" % (x, y, w, h))
        screen[y:y + h, x:x + w] = numpy.asarray(image.convert("RGB"))
        print("rect %d,%d %dx%d %d" % (x, y, w, h, length), flush=True)
        if full_seen:
            after += 1
        elif x == 0 and y == 0 and w == width and h == height:
            full_seen = True
            for message, px, py in records:
                sock.sendall(struct.pack("<hhhh", message, 0, px, py))
    Image.fromarray(screen).save(out)
    sock.close()


def psnr(args):
    a = numpy.asarray(Image.open(args[0]).convert("RGB"), numpy.float64)
    b = numpy.asarray(Image.open(args[1]).convert("RGB"), numpy.float64)
    w, h = int(args[2]), int(args[3])
    mse = numpy.mean((a[:h, :w] - b[:h, :w]) ** 2)
    print("%.2f" % (99.0 if mse == 0 else 10 * numpy.log10(255.0 ** 2 / mse)))


if __name__ == "__main__":
    {"view": view, "psnr": psnr}[sys.argv[1]](sys.argv[2:])
