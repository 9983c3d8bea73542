#!/usr/bin/env python3
"""A remote-panel viewer: keeps the panel's picture up to date from the JPEG rectangles the panel sends and
presses points on it.

Frames from the panel: a 12-byte header (word: kind in the low 4 bits, payload length from bit 8; x, y, w, h as
16-bit integers), then the payload. Kind 1 is the hello with the panel's size, kind 2 a JPEG picture of the
rectangle. Input to the panel: 8 bytes (message, flags, x, y as 16-bit integers).

usage: rpanel.py PORT press X Y      presses and releases at a point
       rpanel.py PORT save FILE      waits for the picture to settle and writes it as PNG
"""
import io
import socket
import struct
import sys
import time

from PIL import Image

KIND_HELLO, KIND_JPEG = 1, 2
BUTTON_DOWN, BUTTON_UP = 513, 514


class RemotePanel:
    def __init__(self, port, host="127.0.0.1", timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        kind, _, _, w, h, _ = self._frame()
        if kind != KIND_HELLO:
            raise RuntimeError("first frame is not the hello: kind %d" % kind)
        self.size = (w, h)
        self.picture = Image.new("RGB", self.size)
        self.frames = 0
        self.last_frame = 0.0

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("panel closed the connection")
            data += chunk
        return data

    def _frame(self):
        word, x, y, w, h = struct.unpack("<Ihhhh", self._exact(12))
        return word & 0xF, x, y, w, h, self._exact(word >> 8)

    def update(self, seconds):
        """Takes in every rectangle arriving within seconds; returns how many came."""
        count = 0
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return count
            self.sock.settimeout(left)
            try:
                kind, x, y, w, h, payload = self._frame()
            except socket.timeout:
                return count
            finally:
                self.sock.settimeout(10)
            if kind != KIND_JPEG:
                continue
            part = Image.open(io.BytesIO(payload))
            part.load()
            if part.format != "JPEG" or part.size != (w, h):
                raise RuntimeError("bad rectangle %s %s for %dx%d" % (part.format, part.size, w, h))
            self.picture.paste(part.convert("RGB"), (x, y))
            count += 1
            self.frames += 1
            self.last_frame = time.monotonic()

    def settle(self, quiet=1.0, limit=15):
        """Takes in rectangles until none has come for quiet seconds (or limit passes)."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.update(quiet) == 0:
                return True
        return False

    def press(self, x, y):
        self.down(x, y)
        self.up(x, y)

    def down(self, x, y):
        """The finger down at a point (a held key), until up."""
        self.sock.sendall(struct.pack("<hhhh", BUTTON_DOWN, 0, x, y))

    def up(self, x, y):
        self.sock.sendall(struct.pack("<hhhh", BUTTON_UP, 0, x, y))

    def close(self):
        self.sock.close()


def main():
    port, action = int(sys.argv[1]), sys.argv[2]
    panel = RemotePanel(port)
    if action == "press":
        panel.press(int(sys.argv[3]), int(sys.argv[4]))
        panel.update(1)
    elif action == "save":
        panel.settle()
        panel.picture.save(sys.argv[3])
    panel.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
