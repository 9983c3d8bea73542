#!/usr/bin/env python3
"""Writes an administrators file: 64-byte records (name, scrambled password, length, level - 1), the list's
number at byte 56 and the CRC-32 of bytes 32 on at byte 28 of the first record.

admins_file.py <path> <number> <crc xor> <bytes cut off the end> <name>...
"""
import struct
import sys
import zlib

path, number, crc_xor, cut = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = bytearray()
for name in sys.argv[5:]:
    record = bytearray(64)
    record[0:len(name)] = name.encode()
    record[63] = 2  # administrators store their level minus 1
    data += record
data[56:60] = struct.pack("<I", number)
data[28:32] = struct.pack("<I", zlib.crc32(bytes(data[32:])) ^ crc_xor)
with open(path, "wb") as f:
    f.write(bytes(data[:len(data) - cut]))
