"""Reads a machine web document (JSON or XML) into one plain form and evaluates an expression over it.

usage: machine_docs.py <document> <job records or -> <expression>
Names in the expression: d (the document), raw (its text), jobs (the 1024-byte job records, read here with
struct), same(a, b) (two documents' plain forms agree).
"""
import html
import json
import struct
import sys
import xml.etree.ElementTree as ET

# Elements that are arrays in the JSON form.
ARRAYS = {'QVjoblist', 'QVinkusage', 'QVevents', 'inks', 'events', 'Installed', 'Uninstalled', 'temperature',
          'humidity', 'average_t', 'average_h', 'wf_list', 'wf_test', 'wf_data'}


def leaf(value):
    if isinstance(value, bool):
        return str(value).lower()
    if isinstance(value, (int, float)):
        return float(value)
    try:
        return float(value)
    except ValueError:
        return value


def plain_json(value):
    if isinstance(value, dict):
        return {k: plain_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain_json(v) for v in value]
    # The writer escapes texts the same way in both forms.
    return leaf(html.unescape(value) if isinstance(value, str) else value)


def plain_xml(element):
    children = list(element)
    if element.tag in ARRAYS and (children or not (element.text or '').strip()):
        return [plain_xml(c) for c in children]
    if not children:
        return leaf(element.text or '')
    return {c.tag: plain_xml(c) for c in children}


def load(path):
    raw = open(path, 'rb').read().decode('latin-1')
    if raw.startswith('<?xml'):
        return plain_xml(ET.fromstring(raw.encode('latin-1'))), raw
    if raw.strip() == '':
        return None, raw
    return plain_json(json.loads(raw)), raw


def read_jobs(path):
    jobs = []
    data = open(path, 'rb').read() if path != '-' else b''
    for at in range(0, len(data), 1024):
        r = data[at:at + 1024]
        jobs.append({
            'name': r[0:128].split(b'\0')[0].decode('latin-1'),
            'width': struct.unpack_from('<i', r, 0xA4)[0],
            'requested': struct.unpack_from('<i', r, 0xA8)[0],
            'printed': struct.unpack_from('<i', r, 0xAC)[0],
            'start': struct.unpack_from('<q', r, 0xB0)[0],
            'end': struct.unpack_from('<q', r, 0xB8)[0],
            'status': r[0x2C0],
            'error': struct.unpack_from('<3i', r, 0x2CC),
            'first_event': struct.unpack_from('<i', r, 0x2D8)[0],
            'events': struct.unpack_from('<H', r, 0x2DC)[0],
        })
    return jobs


def same(a, b):
    return load(a)[0] == load(b)[0]


if __name__ == '__main__':
    d, raw = load(sys.argv[1])
    jobs = read_jobs(sys.argv[2])
    print(eval(sys.argv[3]), end='')
