#!/usr/bin/env python3
"""A RIP on the data port: frames 'X', letter, L, parameters (at least one byte), little-endian integers.

rip_client.py PORT SENT_FILE [--rows N] [--channels N] [--width W] [--name TEXT] [--hold FLAG_FILE] [--cut]
Streams S R P G J O H U, then per row one D per channel and an L, then E. With --hold it waits for FLAG_FILE
to appear before E; with --cut it closes in the middle of a line instead of ending. Every byte sent is
written to SENT_FILE.
"""
import argparse
import os
import socket
import struct
import time


def frame(letter, params=b""):
    return b"X" + letter.encode() + bytes([len(params)]) + (params if params else b"\0")


def line_bytes(row, channel, size):
    return bytes((row * 7 + channel * 31 + i) % 251 + 1 for i in range(size))


def main():
    a = argparse.ArgumentParser()
    a.add_argument("port", type=int)
    a.add_argument("sent")
    a.add_argument("--rows", type=int, default=3)
    a.add_argument("--channels", type=int, default=2)
    a.add_argument("--width", type=int, default=600)
    a.add_argument("--name", default="cloth_1234567.prn")
    a.add_argument("--hold")
    a.add_argument("--cut", action="store_true")
    args = a.parse_args()
    size = (args.width + 64) * 2 // 8
    head = (frame("S", struct.pack("<ii", args.width, args.rows))
            + frame("R", struct.pack("<HH", 600, 600))
            + frame("P", bytes([1, 0, 0, 0]))
            + frame("G", bytes([3, 1, 2, 3]))
            + frame("J", args.name.encode())
            + frame("O", struct.pack("<II", 11, 22))
            + frame("H", bytes([1, 2, 3, 4]))
            + frame("U", b"4f1c2a7e-0000-4000-8000-00000000abcd"))
    rows = b""
    for r in range(args.rows):
        for c in range(args.channels):
            rows += frame("D", bytes([c, 0]) + struct.pack("<I", size)[:3]) + line_bytes(r, c, size)
        rows += frame("L")
    sent = bytearray()
    with socket.create_connection(("127.0.0.1", args.port), timeout=30) as s:
        def send(b):
            s.sendall(b)
            sent.extend(b)
        send(head)
        if args.cut:
            send(frame("D", bytes([0, 0]) + struct.pack("<I", size)[:3]) + line_bytes(0, 0, size // 2))
        else:
            # Rows in pieces, so frames and lines cross receive boundaries.
            for i in range(0, len(rows), 1000):
                send(rows[i:i + 1000])
            if args.hold:
                deadline = time.time() + 30
                while not os.path.exists(args.hold) and time.time() < deadline:
                    time.sleep(0.01)
            send(frame("E"))
        with open(args.sent, "wb") as f:
            f.write(sent)
        try:
            s.shutdown(socket.SHUT_WR)
            s.recv(1)  # until the port closes its side
        except OSError:
            pass


if __name__ == "__main__":
    main()
