#!/usr/bin/env python3
"""A RIP on the data port: sends one small picture of 2-bit pixels as a job.

Frames: "X", a letter, the count of parameter bytes, the parameters (at least one byte; little-endian
integers). The job: S (width, height), R (resolution x, y), P (passes, direction, 0, 0), G (level code 3: two bits
per pixel, levels 1 2 3), J (the job's name), then per line one D per channel (channel, 0, length in 24 bits, the
line's bytes, four pixels to a byte, the first in the high bits) and an L, and E at the end.

usage: rip_job.py PORT [--name NAME] [--width W] [--rows N] [--channels C] [--passes P] [--picture FOLDER] [--hold]
--passes gives the job's passes (default 1), which a machine whose heads print a nozzle group in several passes
asks for. With --picture, each channel's picture is written there as "picture<c>.txt" (one digit per pixel). With
--hold, the job's last line and end are kept back and the connection stays open until the port closes it, as a
RIP that stalls mid-job.
"""
import argparse
import os
import socket
import struct
import sys


def frame(letter, params=b""):
    return b"X" + letter.encode() + bytes([len(params)]) + (params if params else b"\0")


def pixel(channel, row, x):
    """Bands that differ by channel, with blank stretches."""
    return ((x // 6 + row // 40 + channel) % 5) % 4


def line(channel, row, width):
    data = bytearray((width + 3) // 4)
    for x in range(width):
        data[x // 4] |= pixel(channel, row, x) << (6 - 2 * (x % 4))
    return bytes(data)


def job(name, width, rows, channels, hold=False, passes=1):
    out = bytearray()
    out += frame("S", struct.pack("<ii", width, rows))
    out += frame("R", struct.pack("<HH", 600, 600))
    out += frame("P", bytes([passes, 1, 0, 0]))
    out += frame("G", bytes([3, 1, 2, 3]))
    out += frame("J", name.encode())
    for r in range(rows - 1 if hold else rows):
        for c in range(channels):
            data = line(c, r, width)
            out += frame("D", bytes([c, 0]) + struct.pack("<I", len(data))[:3]) + data
        out += frame("L")
    if not hold:
        out += frame("E")
    return bytes(out)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("port", type=int)
    a.add_argument("--name", default="sample.prn")
    a.add_argument("--width", type=int, default=96)
    a.add_argument("--rows", type=int, default=200)
    a.add_argument("--channels", type=int, default=4)
    a.add_argument("--passes", type=int, default=1)
    a.add_argument("--picture")
    a.add_argument("--hold", action="store_true")
    args = a.parse_args()
    if args.picture:
        os.makedirs(args.picture, exist_ok=True)
        for c in range(args.channels):
            with open(os.path.join(args.picture, "picture%d.txt" % c), "w") as f:
                for r in range(args.rows):
                    f.write("".join(str(pixel(c, r, x)) for x in range(args.width)) + "\n")
    data = job(args.name, args.width, args.rows, args.channels, args.hold, args.passes)
    with socket.create_connection(("127.0.0.1", args.port), timeout=None if args.hold else 60) as s:
        s.sendall(data)
        if not args.hold:
            s.shutdown(socket.SHUT_WR)
        try:
            while s.recv(4096):  # until the port closes its side: the job is in
                pass
        except OSError:
            pass
    print("%d bytes sent" % len(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
