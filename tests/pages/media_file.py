#!/usr/bin/python3
"""A media preset file written and read from its layout with struct and zlib.crc32, as an oracle for the store.

  media_file.py write PATH [field=value ...] [size=N] [crc=bad]   the 104-byte record, its CRC-32, cut or
                                                                  padded with zeros to N bytes
  media_file.py read PATH                                         one line: size, CRC state and the fields
"""
import struct
import sys
import zlib

# (name, struct code), little-endian, no padding: 104 bytes.
LAYOUT = [("width", "h"), ("width2", "h"), ("gap", "f"), ("comp", "f"), ("bidir0", "h"), ("bidir1", "h"),
          ("bidir2", "h"), ("bidir3", "h"), ("r1", "8s"), ("duration", "B"), ("interval", "B"), ("r2", "10s"),
          ("tension", "B"), ("uvpower", "B"), ("uvlamps", "B"), ("r3", "61s")]
FORMAT = "<" + "".join(code for _, code in LAYOUT)
assert struct.calcsize(FORMAT) == 104
SHOWN = ["width", "width2", "gap", "comp", "bidir0", "bidir1", "bidir2", "bidir3", "duration", "interval",
         "tension", "uvpower", "uvlamps"]


def write(path, settings):
    fields = {name: (b"" if code.endswith("s") else 0) for name, code in LAYOUT}
    size, bad_crc = 108, False
    for item in settings:
        key, value = item.split("=", 1)
        if key == "size":
            size = int(value)
        elif key == "crc":
            bad_crc = value == "bad"
        else:
            fields[key] = float(value) if key in ("gap", "comp") else int(value)
    record = struct.pack(FORMAT, *(fields[name] for name, _ in LAYOUT))
    crc = zlib.crc32(record) ^ (0xFFFFFFFF if bad_crc else 0)
    data = (record + struct.pack("<I", crc)).ljust(size, b"\0")[:size]
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 104:
        return "size=%d" % len(data)
    values = dict(zip([n for n, _ in LAYOUT], struct.unpack(FORMAT, data[:104])))
    if len(data) < 108:
        crc = "missing"
    else:
        crc = "ok" if struct.unpack("<I", data[104:108])[0] == zlib.crc32(data[:104]) else "bad"
    reserved = "zero" if values["r1"] + values["r2"] + values["r3"] == bytes(79) else "set"
    shown = " ".join("%s=%s" % (n, ("%.2f" % values[n]) if n in ("gap", "comp") else values[n]) for n in SHOWN)
    return "size=%d crc=%s %s reserved=%s" % (len(data), crc, shown, reserved)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3:])
    else:
        print(read(sys.argv[2]))
