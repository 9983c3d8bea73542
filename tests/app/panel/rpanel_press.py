#!/usr/bin/env python3
"""A remote-panel viewer: connects to the panel's port, presses and releases at a point, and reports the first
JPEG rectangle covering that point which arrives after the press (decoded with Pillow).

usage: rpanel_press.py PORT X Y
"""
import io
import socket
import struct
import sys
import time

from PIL import Image

KIND_HELLO, KIND_JPEG = 1, 2
BUTTON_DOWN, BUTTON_UP = 513, 514


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("panel closed the connection")
        data += chunk
    return data


def read_frame(sock):
    word, x, y, w, h = struct.unpack("<Ihhhh", read_exact(sock, 12))
    payload = read_exact(sock, word >> 8)
    return word & 0xF, x, y, w, h, payload


def main():
    port, px, py = (int(a) for a in sys.argv[1:4])
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    kind, _, _, width, height, _ = read_frame(sock)
    if kind != KIND_HELLO:
        print("first frame is not the hello: kind", kind)
        return 1
    # The full picture the panel sends a new viewer.
    kind, x, y, w, h, payload = read_frame(sock)
    Image.open(io.BytesIO(payload)).verify()
    sock.sendall(struct.pack("<hhhh", BUTTON_DOWN, 0, px, py))
    sock.sendall(struct.pack("<hhhh", BUTTON_UP, 0, px, py))
    end = time.time() + 10
    while time.time() < end:
        kind, x, y, w, h, payload = read_frame(sock)
        if kind != KIND_JPEG or (w, h) == (width, height):
            continue
        if not (x <= px < x + w and y <= py < y + h):
            continue
        picture = Image.open(io.BytesIO(payload))
        picture.load()
        if picture.format != "JPEG" or picture.size != (w, h):
            print("bad rectangle", picture.format, picture.size, (w, h))
            return 1
        print("JPEG %dx%d at %d,%d" % (w, h, x, y))
        return 0
    print("no redrawn rectangle over the point")
    return 1


if __name__ == "__main__":
    sys.exit(main())
