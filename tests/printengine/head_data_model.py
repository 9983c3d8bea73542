#!/usr/bin/python3
"""Pixel-by-pixel model of the head-data conversion, written from the mode descriptions rather than from the
tables: for each case folder (meta.json, lines.bin, sel.bin, masks.bin, out_<k>.bin) it rebuilds every
converted section and compares it byte for byte. Prints one line per fault; exit code 1 when any."""
import json
import os
import sys

import numpy as np

ROWS = {
    'C': ["0,1,0,2,2,3,2,3", "0,0,2,1,2,1,3,3"],
    'D': ["0,1,1,2,1,1,2,3,3", "0,0,1,0,2,3,2,2,3"],
    'E': ["0,0,1,1,1,2,2,2,3,3", "0,1,0,1,2,1,2,3,2,3", "0,0,1,1,1,2,2,2,3,3"],
    'F': ["0,0,1,1,1,1,2,2,2,2,3,2,3", "0,1,0,1,1,1,1,2,2,2,2,3,3", "0,0,1,0,1,1,2,2,2,3,2,3,3",
          "0,0,0,1,1,2,1,1,2,2,3,3,3"],
    'G': ["0,0,1,1,1,1,2,2,2,3,3", "0,1,0,1,2,2,1,2,3,2,3", "0,0,1,1,0,1,2,2,2,3,3"],
    'H': ["0,0,1,0,1,0,1,0,1,0,1,2,2,2,3,3", "0,1,0,1,1,1,2,1,2,2,2,2,2,3,3,3", "0,0,1,1,1,1,1,2,2,2,2,2,2,3,3,3",
          "0,0,0,1,1,2,1,2,1,2,2,2,3,2,2,3"],
    'V': ["0,1,0,1,2,3", "0,0,2,2,2,3"],
    'W': ["0,0,1,1,1,2,2,3,3", "0,1,0,1,2,1,2,2,3", "0,0,1,1,1,2,2,3,3"],
    'X': ["0,1,0,1,1,2,2,2,2,3,3", "0,0,2,1,1,1,1,2,2,2,3", "0,0,0,1,1,1,2,2,2,3,3", "0,0,0,0,1,1,1,1,2,2,3"],
}
ROWS = {f: np.array([[int(v) for v in r.split(',')] + [0] * (16 - len(r.split(','))) for r in rows])
        for f, rows in ROWS.items()}

GROUPS = {
    'plain': "@ A B U T1 T2 T3 T4",
    'subpass': "@2 @3 @4 A3 B3 U3 A2HQ A4HQ B2HQ B4HQ U2HQ U4HQ",
    'column': "A2 B2 U2",
    'column_subpass': "A4 B4 U4",
    'split2': "C D V",
    'split4': "F H X",
    'split3': "E G W",
    'split3_columns': "E2 W2",
    'split_subpass': "C3 D3 V3 C2HQ C4HQ D2HQ D4HQ V2HQ V4HQ",
    'split_columns': "C2 D2 V2",
    'split_columns_subpass': "C4 D4 V4",
    'dual_plain': "2Q@s 2QAs 2QBs 2QA 2QB 2QU",
    'dual_subpass': "2QA2 2QA3 2QA4 2QB2 2QB3 2QB4 2QU2 2QU3 2QU4",
    'dual_split': "2QC 2QD 2QV",
    'dual_split_columns': "2QC2 2QD2 2QV2",
    'dual_split_columns_subpass': "2QC4 2QD4 2QV4",
}
GROUP_OF = {mode: g for g, modes in GROUPS.items() for mode in modes.split()}
HALVED = {'column', 'column_subpass', 'split3_columns', 'split_columns', 'split_columns_subpass', 'dual_plain',
          'dual_subpass', 'dual_split_columns', 'dual_split_columns_subpass'}
# Pass steps whose head data holds the odd columns.
ODD_STEPS = {'column': {1}, 'column_subpass': {2, 3}, 'split3_columns': {3, 4, 5}, 'split_columns': {2, 3},
             'split_columns_subpass': {4, 5, 6, 7}, 'dual_split_columns': {1}, 'dual_split_columns_subpass': {2, 3}}


def unpack2(b):
    b = np.asarray(b, dtype=np.uint8)
    return np.stack([(b >> 6) & 3, (b >> 4) & 3, (b >> 2) & 3, b & 3], axis=1).reshape(-1)


def unpack4(b):
    b = np.asarray(b, dtype=np.uint8)
    return np.stack([b >> 4, b & 15], axis=1).reshape(-1)


def pack2(p):
    p = np.asarray(p, dtype=np.uint8).reshape(-1, 4)
    return (p[:, 0] << 6) | (p[:, 1] << 4) | (p[:, 2] << 2) | p[:, 3]


def ceil_div(a, b):
    return -(-a // b)


def sub_pass_of(selectors, count, n):
    """Sub-pass of each of count pixels: selector byte j serves pixels 4j..4j+3, pixel 0 in bits 7-6."""
    fields = unpack2(selectors)[:count]
    return fields & 1 if n == 2 else fields


def expected_sub_pass_count(group, m):
    steps = m['passes'] // m['interlace']
    if group == 'subpass':
        return steps
    if group in ('column_subpass', 'split_columns_subpass', 'dual_split_columns_subpass'):
        return 2
    if group == 'split_subpass':
        return 2 if m['id'] in ('C2HQ', 'D2HQ', 'V2HQ') else steps // 2
    if group == 'dual_subpass' or (group == 'dual_plain' and m['passes'] > 1):
        return m['passes'] // m['factor']
    return 0


def convert_row(group, m, line, sel, q, v):
    """Head pixels (2-bit values) of one row, and how many head bytes the mode fills."""
    s = q // m['interlace']
    P, W, hlw = m['print_width'], m['width'], m['head_line_width']
    L = m['level_code']
    n = m['sub_passes']
    rows = ROWS.get(m['family'])
    if m['input_bits'] == 4:
        # A level above the code blanks the four pixels of its 16-bit word.
        level = unpack4(line)
        whole = np.repeat(np.all(level.reshape(-1, 4) <= L, axis=1), 4)
        level = np.where(whole, level, 0)
    else:
        level = unpack2(line)

    def split(row_of, source):
        return rows[row_of % len(rows), level[source]]

    if group == 'plain':
        return None, W * m['head_bits'] // 8
    if group == 'subpass':
        count = ceil_div(P, 4) * 4
        o = np.arange(count)
        return np.where(sub_pass_of(sel, count, n) == s, level[o], 0), count // 4
    if group in ('column', 'column_subpass', 'dual_plain', 'dual_subpass'):
        count = ceil_div(hlw, 4) * 4
        o = np.arange(count)
        if group == 'column':
            return level[2 * o + s], count // 4
        if group == 'column_subpass':
            keep = sub_pass_of(sel, count, n) == s % 2
            return np.where(keep, level[2 * o + s // 2], 0), count // 4
        if group == 'dual_plain':
            return level[2 * o + v], count // 4
        u = q // m['factor']
        source = np.where(sub_pass_of(sel, 2 * count, n) == u % n, level[:2 * count], 0)
        return source[2 * o + v], count // 4
    if group in ('split2', 'split4', 'split3', 'dual_split'):
        count = {'split3': ceil_div(P, 12) * 12}.get(group, ceil_div(P, 4) * 4)
        o = np.arange(count)
        if group == 'dual_split':
            t = v + 2 * s
            return (split(o + t, o) if t < 2 else np.zeros(count, int)), count // 4
        return split(o + s, o), count // 4
    if group == 'split3_columns':
        count = ceil_div(P, 24) * 12
        o = np.arange(count)
        return split(o + s % 3, 2 * o + s // 3), count // 4
    if group == 'split_subpass':
        count = ceil_div(P, 4) * 4
        o = np.arange(count)
        return np.where(sub_pass_of(sel, count, n) == s // 2, split(o + s % 2, o), 0), count // 4
    if group.startswith('split_columns') or group.startswith('dual_split_columns'):
        count = ceil_div(P, 8) * 4
        o = np.arange(count)
        with_sub = group.endswith('subpass')
        step = s // 2 if with_sub else s
        t = v + 2 * step if group.startswith('dual') else step
        if t >= 4:
            return np.zeros(count, int), count // 4
        pixels = split(o + t % 2, 2 * o + t // 2)
        if with_sub:
            pixels = np.where(sub_pass_of(sel, count, n) == s % 2, pixels, 0)
        return pixels, count // 4
    raise ValueError(group)


def check_case(folder):
    faults = []
    m = json.load(open(os.path.join(folder, 'meta.json')))
    name = f"{os.path.basename(folder)} {m['id']} model {m['model']}"
    group = GROUP_OF[m['id']]
    if group in ('split_columns', 'dual_split_columns') and m['sub_passes']:
        group += '_subpass'
    halved = group in HALVED
    if m['head_line_width'] != (m['width'] // 2 if halved else m['width']):
        faults.append(f"{name}: head line width {m['head_line_width']} of width {m['width']}")
    if m['head_x_resolution'] != (m['x_resolution'] // 2 if halved else m['x_resolution']):
        faults.append(f"{name}: head x resolution {m['head_x_resolution']}")
    expected_bits = 2 if not m['id'].startswith('T') or m['two_bit_input'] else 4
    if m['head_bits'] != expected_bits:
        faults.append(f"{name}: head bits {m['head_bits']}")
    flags = [1 if k in ODD_STEPS.get(group, ()) else 0 for k in range(32)] + [m['shaded']]
    if m['mode_flags'] != flags:
        faults.append(f"{name}: mode flags {m['mode_flags']} not {flags}")
    if m['sub_passes'] != expected_sub_pass_count(group, m):
        faults.append(f"{name}: sub-pass count {m['sub_passes']}")
    if m['two_tables'] != (1 if group in ('dual_plain', 'dual_subpass') else 0):
        faults.append(f"{name}: two-table flag {m['two_tables']}")

    ll, sb, hlb, N = m['line_length'], m['selector_bytes'], m['head_line_bytes'], m['nozzles']
    lines = np.fromfile(os.path.join(folder, 'lines.bin'), dtype=np.uint8).reshape(-1, ll)
    sels = np.fromfile(os.path.join(folder, 'sel.bin'), dtype=np.uint8)
    sels = sels.reshape(-1, sb) if sels.size else np.zeros((lines.shape[0], sb), np.uint8)
    if m['sub_passes'] == 3 and np.any(unpack2(sels) == 3):
        faults.append(f"{name}: a selector of three sub-passes names a fourth")
    h = m['shaded']
    words = hlb // 4
    if h:
        masks = np.fromfile(os.path.join(folder, 'masks.bin'), dtype='<u4').reshape(2, h, words)
        mask_a, mask_b = masks[0].view(np.uint8).reshape(h, -1), masks[1].view(np.uint8).reshape(h, -1)
    rows = m['rows']
    data_bytes = m['head_line_width'] * m['head_bits'] // 8
    if m['mirrored']:
        start = ((N - 1) * hlb + m['margin']) // 4 * 4
        row_at = [start - r * hlb for r in range(rows)]
    else:
        row_at = [r * hlb for r in range(rows)]
    by_pass = {}
    for out in m['outputs']:
        section = np.fromfile(os.path.join(folder, f"out_{out['k']}.bin"), dtype=np.uint8)
        expected = np.zeros(N * hlb, np.uint8)
        q, v = out['q'], out['variant']
        for r in range(rows):
            line = r * m['interlace']
            pixels, count = convert_row(group, m, lines[line], sels[line], q, v)
            if pixels is None:
                row = lines[line][:count]
            else:
                row = pack2(pixels)[:min(count, data_bytes)]
            expected[row_at[r]:row_at[r] + len(row)] = row
        if h:
            grid = expected.reshape(N, hlb)
            fade_in = out['bank'] == 0 and out['swathe'] >= m['passes']
            fade_out = out['bank'] == m['banks'] - 1
            for j in range(h):
                if not m['mirrored']:
                    if fade_in and j < rows:
                        grid[j] &= mask_a[j]
                    if fade_out and 0 <= rows - h + j < N:
                        grid[rows - h + j] &= mask_b[j]
                else:
                    if fade_out and 0 <= N - rows + j < N:
                        grid[N - rows + j] &= mask_a[j]
                    if fade_in and 0 <= N - h + j < N:
                        grid[N - h + j] &= mask_b[j]
        bad = np.nonzero(section != expected)[0]
        if bad.size:
            i = bad[0]
            faults.append(f"{name}: pass {q} variant {v} bank {out['bank']} swathe {out['swathe']}: "
                          f"{bad.size} bytes differ, first at row {i // hlb} byte {i % hlb}: "
                          f"{section[i]:#04x} not {expected[i]:#04x}")
        by_pass[(q, v)] = section

    # The whole picture, apart from the byte compare: sub-passes print every pixel once, and the two heads of a
    # dual-CMYK role print complementary halves.
    if not h and group == 'subpass':
        n = m['sub_passes']
        steps = [by_pass[(q, 0)] for q in range(0, m['passes'], m['interlace'])][:n]
        union = np.bitwise_or.reduce(steps)
        count = ceil_div(m['print_width'], 4)
        for r in range(rows):
            line = lines[r * m['interlace']][:count]
            at = row_at[r]
            if not np.array_equal(union[at:at + count], line):
                faults.append(f"{name}: row {r} is not printed whole over its {n} sub-passes")
            pairs = [a[at:at + count] & b[at:at + count] for i, a in enumerate(steps) for b in steps[i + 1:]]
            if any(np.any(p) for p in pairs):
                faults.append(f"{name}: row {r} has a pixel printed in two sub-passes")
    if not h and group in ('dual_plain', 'dual_split') and m['passes'] // m['interlace'] == 1:
        for r in range(rows):
            a = unpack2(by_pass[(0, 0)][row_at[r]:row_at[r] + data_bytes])
            b = unpack2(by_pass[(0, 1)][row_at[r]:row_at[r] + data_bytes])
            if group == 'dual_plain':
                whole = np.stack([a, b], axis=1).reshape(-1)
                source = unpack2(lines[r * m['interlace']])[:whole.size]
                if not np.array_equal(whole, source):
                    faults.append(f"{name}: row {r}: the two heads do not make the whole line")
            else:
                count = ceil_div(m['print_width'], 4) * 4
                a, b = a[:count], b[:count]
                level = unpack4(lines[r * m['interlace']])
                level = np.where(np.repeat(np.all(level.reshape(-1, 4) <= m['level_code'], axis=1), 4), level, 0)
                level = level[:a.size]
                rows_ = ROWS[m['family']]
                if not np.array_equal(np.sort(np.stack([a, b]), axis=0),
                                      np.sort(np.stack([rows_[0, level], rows_[1, level]]), axis=0)):
                    faults.append(f"{name}: row {r}: the two heads do not split each level into its two rows")
    return faults


def main():
    root = sys.argv[1]
    faults = []
    cases = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    for d in cases:
        faults += check_case(os.path.join(root, d))
    for f in faults:
        print(f)
    print(f"{len(cases)} cases checked")
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
