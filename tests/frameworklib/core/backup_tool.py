#!/usr/bin/env python3
"""Independent reader and writer of framework backup images, for the tests.

  backup_tool.py read IMAGE            prints the image as lines of fields (contents inflated, hex)
  backup_tool.py write IMAGE SPEC      builds an image from a JSON spec
  backup_tool.py legacy ARCHIVE SPEC   builds an older parameter archive from a JSON spec
"""
import json
import struct
import sys
import zlib

HEADER = struct.Struct('<hh32siii')
ENTRY = struct.Struct('<36s44sii')
assert HEADER.size == 48 and ENTRY.size == 88


def text(raw):
    return raw.split(b'\0', 1)[0].decode('utf-8')


def read(path):
    blob = open(path, 'rb').read()
    version, count, name, created, total, csize = HEADER.unpack_from(blob, 0)
    entries = []
    for i in range(count):
        p, t, mtime, size = ENTRY.unpack_from(blob, 48 + 88 * i)
        entries.append({'path': text(p), 'title': text(t), 'modified': mtime, 'size': size})
    term = blob[48 + 88 * count:136 + 88 * count]
    stream = blob[136 + 88 * count:]
    data = zlib.decompress(stream)
    print(f'version={version} count={count} name={text(name)} total={total} compressed={csize} '
          f'file_size={len(blob)} stream={len(stream)} zlib_header={stream[:2].hex()} '
          f'terminator_zero={int(term == bytes(88))}')
    print(f'created={created}')
    for e in entries:
        print(f"entry {e['path']}|{e['title']}|{e['modified']}|{e['size']}")
    print(f'data {data.hex()}')


def write(path, spec):
    entries, data = [], b''
    for e in spec['entries']:
        body = bytes.fromhex(e.get('data', ''))
        title_row = e['path'].startswith('[')
        size = e.get('size', 0 if title_row else len(body))
        entries.append(ENTRY.pack(e['path'].encode(), e.get('title', '').encode(), e.get('modified', 0), size))
        data += body
    stream = zlib.compress(data, 9)
    header = HEADER.pack(spec.get('version', 100), len(entries), spec.get('name', '').encode(),
                         spec.get('created', 0), spec.get('total', len(data)), len(stream))
    with open(path, 'wb') as f:
        f.write(header + b''.join(entries) + bytes(88) + stream)


def legacy(path, spec):
    parms = bytearray(32 * 64)
    media = bytearray(64 * 28)
    data = b''
    for i, p in enumerate(spec.get('parms', [])):
        body = bytes.fromhex(p['data'])
        struct.pack_into('<24s36si', parms, 64 * i, p['path'].encode(), p['title'].encode(), len(body))
        data += body
    for i, m in enumerate(spec.get('media', [])):
        body = bytes.fromhex(m['data'])
        struct.pack_into('<24si', media, 28 * i, m['name'].encode(), len(body))
        data += body
    head = struct.pack('<hh32sii', spec.get('version', 0), 0, spec['name'].encode(), spec['time'], len(data))
    with open(path, 'wb') as f:
        f.write(head + parms + media + zlib.compress(data, 9))


if __name__ == '__main__':
    cmd = sys.argv[1]
    if cmd == 'read':
        read(sys.argv[2])
    elif cmd == 'write':
        write(sys.argv[2], json.load(open(sys.argv[3])))
    elif cmd == 'legacy':
        legacy(sys.argv[2], json.load(open(sys.argv[3])))
    else:
        sys.exit('unknown command ' + cmd)
