#!/usr/bin/env python3
"""Reads a parameter backup with struct and zlib: prints one line per entry (path, size) and, with a folder
as second argument, extracts every data entry below it."""
import os
import struct
import sys
import zlib

HEADER = "<hh32siii"
ENTRY = "<36s44sii"

data = open(sys.argv[1], "rb").read()
version, count, name, created, total, compressed = struct.unpack_from(HEADER, data, 0)
at = struct.calcsize(HEADER)
entries = []
for i in range(count + 1):
    path, title, modified, size = struct.unpack_from(ENTRY, data, at)
    at += struct.calcsize(ENTRY)
    entries.append((path.split(b"\0")[0].decode(), title.split(b"\0")[0].decode(), size))
assert entries[-1][0] == "", "list not ended by an empty row"
contents = zlib.decompress(data[at:at + compressed])
assert len(contents) == total
label = name.split(b"\0")[0].decode()
print(f"name {label}")
offset = 0
for path, title, size in entries[:-1]:
    print(f"{path} {size} {title}")
    if not path.startswith("[") and len(sys.argv) > 2:
        target = os.path.join(sys.argv[2], path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        open(target, "wb").write(contents[offset:offset + size])
    offset += size if not path.startswith("[") else 0
