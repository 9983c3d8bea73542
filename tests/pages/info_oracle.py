#!/usr/bin/env python3
"""Oracles of the information pages' tests, written from the file and wire layouts:
  envlog PATH TIME,TEMP,HUM ...    appends 8-byte samples (u32 time, temperature, humidity, two zero bytes)
  probe PNG X,Y ...                prints "r,g,b" of each point, one per line
  counters PATH                    prints the linear and square printed metres of counters2.dat
  vluxtor ADDRESS PORT OUT [REPLY] serves one upload: writes the command word, length and file to OUT, and
                                   answers the reply byte (none: keeps quiet); prints "ready" once listening
"""
import socket
import struct
import sys


def envlog(path, samples):
    with open(path, "ab") as f:
        for s in samples:
            t, temp, hum = (int(v) for v in s.split(","))
            f.write(struct.pack("<IBBxx", t, temp, hum))


def probe(png, points):
    from PIL import Image
    img = Image.open(png).convert("RGB")
    for p in points:
        x, y = (int(v) for v in p.split(","))
        print("%d,%d,%d" % img.getpixel((x, y)))


def counters(path):
    data = open(path, "rb").read()
    linear, square = struct.unpack_from("<dd", data, 32)
    print(len(data), linear, square)


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def vluxtor(address, port, out, reply):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((address, int(port)))
    srv.listen(1)
    srv.settimeout(20)
    print("ready", flush=True)
    conn, _ = srv.accept()
    conn.settimeout(20)
    word = recv_exact(conn, 16)
    if len(word) < 16:  # the sender sent nothing
        open(out, "wb").close()
        conn.close()
        return
    (length,) = struct.unpack("<I", recv_exact(conn, 4))
    body = recv_exact(conn, length)
    with open(out, "wb") as f:
        f.write(word + struct.pack("<I", length) + body)
    if reply is not None:
        conn.sendall(bytes([int(reply)]))
        conn.recv(1)  # until the sender closes
    else:
        recv_exact(conn, 1)
    conn.close()


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "envlog":
        envlog(args[0], args[1:])
    elif cmd == "probe":
        probe(args[0], args[1:])
    elif cmd == "counters":
        counters(args[0])
    elif cmd == "vluxtor":
        vluxtor(args[0], args[1], args[2], args[3] if len(args) > 3 else None)
    else:
        sys.exit("unknown command " + cmd)
