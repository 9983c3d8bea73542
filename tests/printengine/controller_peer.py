#!/usr/bin/env python3
"""Printhead controllers 1..N on 127.0.0.1, written from the command tables: each received command is logged as
one line "n opcode w1 .. w7 payload-length" (opcode 33 as "n 33 time <ok|bad>"), then answered.

usage: controller_peer.py LOG N
"""
import datetime
import socket
import struct
import sys
import threading

LOG, COUNT = sys.argv[1], int(sys.argv[2])
lock = threading.Lock()

# Update progress per controller number (reply - 1 averaged over the non-zero replies by the client).
PROGRESS = {1: 0, 2: 51, 3: 101}


def log(line):
    with lock, open(LOG, "a") as f:
        f.write(line + "\n")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def time_ok(words):
    year, month, dow, day, hour, minute, second, ms = struct.unpack("<8H", struct.pack("<4i", *words[:4]))
    sent = datetime.datetime(year, month, day, hour, minute, second, ms * 1000, tzinfo=datetime.timezone.utc)
    now = datetime.datetime.now(datetime.timezone.utc)
    # Sunday is 0 in the record, Monday 0 in Python.
    return abs((now - sent).total_seconds()) < 5 and (sent.weekday() + 1) % 7 == dow


def serve(conn, n):
    try:
        while True:
            opcode, *words = struct.unpack("<8i", read_exact(conn, 32))
            payload = words[1] if opcode == 18 else words[0] if opcode == 25 else 0
            if payload:
                read_exact(conn, payload)
            if opcode == 33:
                log(f"{n} 33 time {'ok' if time_ok(words) else 'bad'}")
            else:
                log(" ".join(str(v) for v in [n, opcode, *words, payload]))
            if opcode == 32:
                continue
            if opcode == 31:
                conn.sendall(bytes([n]) * 384)
            elif opcode == 26:
                conn.sendall(struct.pack("<f4f", 1.5, 10.0, 11.0, 12.0, 13.0))
            elif opcode == 45:
                conn.sendall(struct.pack("<i", 0) + f"ID-{n}-{words[0]}".encode().ljust(10, b"\0"))
            elif opcode == 40:
                conn.sendall(struct.pack("<i", PROGRESS.get(n, 0)))
            else:
                conn.sendall(struct.pack("<i", 1000 * n + opcode))
    except (EOFError, ConnectionError):
        pass
    conn.close()


def listen(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 50000 + 1000 * (n - 1)))
    s.listen(4)
    return s


def accept_loop(s, n):
    while True:
        conn, _ = s.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, n), daemon=True).start()


servers = [(listen(n), n) for n in range(1, COUNT + 1)]
log("ready")
threads = [threading.Thread(target=accept_loop, args=sv, daemon=True) for sv in servers]
for t in threads:
    t.start()
sys.stdin.read()  # ends when the test closes our input
