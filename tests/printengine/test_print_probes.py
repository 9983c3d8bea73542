#!/usr/bin/python3
"""Probes of the test prints as the controller simulators received them: the channel pictures that
swathes_to_png.py rebuilt (values 0..3 from the grey), in the job's coordinates.

  test_print_probes.py PROBE folder=DIR dx=X dy=Y [name=value ...]
  test_print_probes.py --batch FILE

dx and dy give where the job's pixel (0, 0) lies in a channel picture. Prints what does not hold and exits 1.
With --batch, each line of FILE is a case: its number, swathes_to_png.py's arguments and the probe's, separated
by tabs; every case is rebuilt and probed in this one process (one start of Python and its libraries instead of
two per case), what does not hold printed after the case's number and ": ".
"""
import contextlib
import functools
import glob
import io
import os
import shlex
import sys
import traceback

import numpy as np
from PIL import Image


@functools.lru_cache(maxsize=None)
def values(path):
    return (255 - np.asarray(Image.open(path).convert("L"), dtype=np.uint8)) // 85


class Probe:
    def __init__(self, args):
        self.args = args
        self.folder = args["folder"]
        self.dx, self.dy = int(args["dx"]), int(args["dy"])
        self.failures = []

    def int(self, name):
        return int(self.args[name])

    def channel(self, c):
        """Channel c from the job's pixel (0, 0) on."""
        path = os.path.join(self.folder, "pictures", "channel%d.png" % c)
        if not os.path.exists(path):
            return None
        return values(path)[self.dy:, self.dx:]

    def jobs(self, controller=1):
        """Per job the controller set up (opcode 5): its swathes and its line width in pixels."""
        path = os.path.join(self.folder, "record", "QVHC%d-opcodes.txt" % controller)
        out = []
        for line in open(path) if os.path.exists(path) else []:
            words = [int(w) for w in line.split()]
            if words and words[0] == 5:
                out.append((words[1], words[2]))
        return out

    def swathes(self, board, controller=1):
        """The swathe pictures of a board, in order, each from its job's pixel (0, 0) on: the head line's
        margins are what the swathe holds beyond its job's line width, half on either side."""
        paths = sorted(glob.glob(os.path.join(self.folder, "pictures", "QVHC%d-B%d-S*.png" % (controller, board))))
        widths = [w for swathes, w in self.jobs(controller) for _ in range(swathes)]
        out = []
        for i, path in enumerate(paths):
            a = values(path)
            margin = (a.shape[1] - widths[i]) // 2 if i < len(widths) else self.dx
            out.append(a[:, margin:])
        return out

    def check(self, ok, text):
        if not ok:
            self.failures.append(text)


def box(a):
    """left, top, right, bottom of the inked pixels (right and bottom past the last), None when blank."""
    ys, xs = np.nonzero(a)
    if len(xs) == 0:
        return None
    return int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1


def dump(p):
    """The inked box of every picture, to read when a probe fails."""
    for c in range(8):
        a = p.channel(c)
        if a is not None:
            print("channel", c, a.shape, box(a))
    for n in range(1, 9):
        for b in range(1, 9):
            for i, s in enumerate(p.swathes(b, n)):
                print("controller", n, "board", b, "swathe", i, s.shape, box(s))


def test_draw(p):
    """Per column its bar and 17 lines at b = 47, the staircase one step per row, the date on the reference
    column only, all within the 2906 pixels of three columns."""
    M, b, ref, band = p.int("columns"), p.int("b"), p.int("reference"), p.int("band")
    group = 16 * b + 100
    p.check(group * M + 350 == 2906, "width %d" % (group * M + 350))
    for e in range(M):
        a = p.channel(e)
        x = (M - e - 1) * group + 120
        p.check(box(a[:, 100:]) == (x - 100, 0, x + 100 + 16 * b + 1 - 100, band), "column %d: %s" % (e, box(a[:, 100:])))
        p.check(box(a) is not None and box(a)[2] <= 2906, "column %d past the width" % e)
        for k in (0, 1, 15, 16, 17, band - 1):
            step = x + 100 + (k % 16) * b
            p.check(a[k, step + b // 2] == 1 and a[k, step + b + b // 2] == 0, "column %d row %d: the step" % (e, k))
        date = box(a[:, :100])
        p.check((date is not None) == (e == ref), "column %d: the date %s" % (e, date))


def x_encoder(p):
    """17 passes without feed, each printing one 149-line window 150 lines lower than the last; lines every
    200 pixels at the dot size on the tested colour only."""
    board, other = p.int("board"), p.int("other")
    swathes = p.swathes(board)
    p.check(len(swathes) == 17, "%d swathes" % len(swathes))
    for s, a in enumerate(swathes):
        rows = np.nonzero(a.any(axis=1))[0]
        p.check(len(rows) == 149 and rows[0] == 150 * s + 1 and rows[-1] == 150 * s + 149,
                "swathe %d: rows %s..%s (%d)" % (s, rows[:1], rows[-1:], len(rows)))
        if len(rows):
            line = a[rows[0]]
            p.check(line[0] == p.int("dot") and line[200] == p.int("dot") and line[100] == 0, "swathe %d: the lines" % s)
    p.check(all(box(a) is None for a in p.swathes(other)), "the other colour printed")


def grid(p):
    """The grid line at row 200: solid on one colour; 30 on, 20 off on the primary and the complement on the
    secondary with two."""
    primary, secondary, x0 = p.int("primary"), p.int("secondary"), p.int("x0")
    a = p.channel(primary)[200, x0:x0 + 100] != 0
    if secondary < 0:
        p.check(a.all(), "not solid: %s" % a.astype(int))
        return
    dash = np.array(([True] * 30 + [False] * 20) * 2)
    s = p.channel(secondary)[200, x0:x0 + 100] != 0
    p.check((a == dash).all(), "primary: %s" % a.astype(int))
    p.check((s == ~dash).all(), "secondary: %s" % s.astype(int))


def feeding_step(p):
    """The first pass (the print was aborted in the second): the dashed step line "....____" from x = 50 on
    row D + 3 or D + 4, nothing between it and the pattern's last solid line."""
    board, row, last = p.int("board"), p.int("row"), p.int("last")
    swathes = p.swathes(board)
    p.check(1 <= len(swathes) <= 2, "%d swathes after the abort" % len(swathes))
    if not swathes:
        return
    a = swathes[0]
    line = a[row, 50:58]
    p.check(list(line) == [2, 2, 2, 2, 0, 0, 0, 0], "row %d: %s" % (row, list(line)))
    p.check(a[row, 49] == 0, "row %d starts before x 50" % row)
    p.check(not a[last + 1:row].any(), "ink between the pattern and the step line")
    p.check(a[last, 0] == 2, "the pattern's last solid line")


def planar(p):
    """Forward pass: the bar at the left and short lines every 10 mm; reverse pass: the bar at the right edge."""
    W, H, right = p.int("width"), p.int("band"), p.int("right")
    s = p.swathes(p.int("board"))
    p.check(len(s) == 2, "%d swathes" % len(s))
    if len(s) == 2:
        p.check(box(s[0]) == (0, 0, right, H), "forward %s" % (box(s[0]),))
        p.check(box(s[1]) == (148, 0, W // 4 * 4, H), "reverse %s" % (box(s[1]),))
        p.check(s[1][H // 2, W - 100:W // 4 * 4].all() and not s[1][H // 2, W - 101], "the reverse bar")


def vertical_lines(p):
    """Lines every 200 pixels at the dot size on the selected colours, nothing on the others."""
    dot = p.int("dot")
    for c in range(p.int("colours")):
        a = p.channel(c)
        on = str(c) in p.args["selected"].split(",")
        if not on:
            p.check(box(a) is None, "colour %d printed" % c)
            continue
        row = a[7, :p.int("width")]
        p.check((row[::200] == dot).all() and not row[100::200].any(), "colour %d: %s" % (c, row[:401:100]))


def feeding_cross(p):
    """Crosses every 200 pixels with the dashed step cross D lines lower (heads of 1328 nozzles)."""
    D, dot = p.int("D"), p.int("dot")
    swathes = p.swathes(1)
    p.check(1 <= len(swathes) <= 2, "%d swathes after the abort" % len(swathes))
    if not swathes:
        return
    a = swathes[0]
    for x0 in (0, 200):
        for y, x, want in ((10, 50, dot), (10, 54, dot), (52, 50, 0), (50, 10, dot), (D + 52, 3, dot),
                           (D + 52, 4, 0), (D + 1, 52, dot), (D + 5, 52, 0)):
            p.check(a[y, x0 + x] == want, "cross at %d: (%d, %d) is %d" % (x0, x0 + x, y, a[y, x0 + x]))


def alignment_cell(p):
    """At 600 dpi the cell b is 88: the reference column's first block and checker square, 88 wide, 2 x 88 high."""
    b, c, x = p.int("b"), p.int("column"), p.int("x")
    cell = box(p.channel(c)[:3 * b, x:x + b])
    p.check(cell == (0, 0, b, 2 * b), "cell %s" % (cell,))


def x_alignment_values(p):
    """Each head's stored value inked inside its box beside its pattern on the reference column, nothing just
    outside the box."""
    M, N, Y = p.int("columns"), p.int("nozzles"), p.int("dpi")
    seg = (N - Y * 200 // 600) // M // 2
    x0 = 100 * M + 400
    a = p.channel(p.int("reference"))
    for i in range(M):
        y0 = 2 * seg * i
        inside = np.count_nonzero(a[y0:y0 + 300, x0 - 200:x0 - 140])
        p.check(inside > 20, "head %d: %d pixels in its box" % (i, inside))
        p.check(not a[y0:y0 + 300, x0 - 139:x0 - 101].any(), "head %d: ink right of its box" % i)


def bidir_labels(p):
    """The third job of the series (300 dpi across, 150 along): lines 59 pixels apart, every fifth labelled
    -250 .. 250 above it and starting 40 units higher than the rest, the i = 25 line 60 higher still."""
    s = p.swathes(1)
    job = p.int("job")
    p.check(len(s) == 2 * p.int("jobs"), "%d swathes" % len(s))
    a = s[2 * job]
    Y, cell, bar = p.int("dpi"), 59, 150

    def y(units):
        return units * Y // 600

    y0 = 600 * job + 100
    x0 = bar + 50
    p.check(box(a[:, :x0 - 10]) == (0, 0, bar, box(a[:, :x0 - 10])[3]), "the bar %s" % (box(a[:, :x0 - 10]),))
    for i in range(51):
        x = x0 + cell * i + 50
        d = 0 if i == 25 else 60 if i % 5 == 0 else 100
        column = np.nonzero(a[:, x])[0]
        top = y(y0 + d + 70)
        p.check(top in column and (a[top:y(y0 + 270), x] != 0).all(), "line %d: rows %s.." % (i, column[:1]))
        if i % 5 == 0:
            label = np.count_nonzero(a[y(y0 + d + 10):top - 1, x - cell // 2:x + cell // 2 + 1])
            p.check(label > 10, "label %d: %d pixels" % (10 * i - 250, label))


def xt_series(p):
    """Nine jobs, one pass each: the bar and the texts in the first only, each job's blocks 3, 2, 1 at its
    own place and the last job's gone."""
    s = p.swathes(p.int("board"))
    p.check(len(s) == 9, "%d swathes" % len(s))
    for j, a in enumerate(s):
        p.check(a[:, :500].any() == (j == 0), "job %d: bar and texts" % (j + 1))
        xv = 828 * j + 550
        p.check(list(a[2000, [xv + 10, xv + 246, xv + 482]]) == [3, 2, 1], "job %d: blocks" % (j + 1))
        if j:
            p.check(a[2000, xv - 828 + 10] == 0, "job %d: the last job's blocks" % (j + 1))


def levels(p):
    """4-bit head data: the bar at level 4, then bars at levels 4, 3, 2, 1 from x = 400, 16b + 100 apart."""
    s = p.swathes(p.int("board"))
    p.check(len(s) == 1, "%d swathes" % len(s))
    if not s:
        return
    path = sorted(glob.glob(os.path.join(p.folder, "pictures", "QVHC1-B%d-S*.png" % p.int("board"))))[0]
    a = (255 - np.asarray(Image.open(path).convert("L"), dtype=np.uint8)) // 17
    a = a[:, (a.shape[1] - p.jobs()[0][1]) // 2:]
    b = p.int("b")
    row = a[a.shape[0] // 2]
    p.check((row[:100] == 4).all(), "the first bar: %s" % row[:100:10])
    for k, level in enumerate((4, 3, 2, 1)):
        x = 400 + k * (16 * b + 100)
        p.check((row[x:x + 100] == level).all(), "level %d bar at %d: %s" % (level, x, row[x:x + 100:10]))


def head_slant(p):
    """Factor 1: canvas B only on the tested board. B's band "_." (A's "._" nowhere), B's lines
    "________........" from x = 300 on rows 17 + 64k, none of A's on rows 16 + 64k; the other board blank."""
    s = p.swathes(p.int("board"))
    p.check(len(s) == 1, "%d swathes" % len(s))
    p.check(all(box(a) is None for a in p.swathes(p.int("other"))), "the other colour printed")
    if not s:
        return
    a, N = s[0][p.dy:], p.int("nozzles")
    p.check((a[:N, 0] == 0).all() and (a[:N, 1] == 2).all(), "the band: %s, %s" % (a[:4, 0], a[:4, 1]))
    a_rows = [y for y in range(16, N - 50, 64) if a[y, 300:2000].any()]
    p.check(not a_rows, "A's lines on rows %s" % a_rows[:4])
    b_line = [0] * 8 + [3] * 8 + [0] * 8 + [3] * 8
    b_rows = [y + 1 for y in range(16, N - 50, 64) if list(a[y + 1, 300:332]) != b_line]
    p.check(not b_rows, "B's lines missing on rows %s: %s" % (b_rows[:4], list(a[b_rows[0], 300:332]) if b_rows else ""))


def full_density(p):
    """Every pixel of the filled width on every line of the job gets the drops of the dot size split over the
    two passes (pairs: the smaller and the larger); nothing past the fill."""
    s = p.swathes(p.int("board"))
    p.check(len(s) == 2, "%d swathes" % len(s))
    if len(s) != 2:
        return
    H, W, adv, dy = p.int("job_height"), p.int("job_width"), p.int("advance"), p.dy
    low, high = (int(v) for v in p.args["pairs"].split(","))
    first, second = s[0][dy:dy + H], s[1][dy - adv:dy - adv + H]
    p.check(first.shape[0] == H and second.shape[0] == H, "passes of %d, %d lines" % (first.shape[0], second.shape[0]))
    # The print cut to the printing width, in whole bytes of head data.
    fill = min(W - 10, (p.int("print_width") + 3) // 4 * 4)
    a, b = first[:, :fill].astype(int), second[:, :fill].astype(int)
    p.check((np.minimum(a, b) == low).all() and (np.maximum(a, b) == high).all(),
            "pairs %s" % np.unique(a * 4 + b))
    p.check(not first[:, fill:].any() and not second[:, fill:].any(), "ink past the fill")
    p.check(np.count_nonzero(s[0]) == H * fill and np.count_nonzero(s[1]) == H * fill, "ink outside the job's lines")


def voltage(p):
    """Two rows on two controllers: the tested board's swathes hold 2 x nozzles lines, the first row's blocks
    3 and 2 across a each on all its lines, the second row's lines blank; the other boards blank."""
    board, a, N = p.int("board"), p.int("a"), p.int("nozzles")
    rows = [p.swathes(board, n) for n in (1, 2)]
    p.check([len(r) for r in rows] == [1, 1], "swathes per row: %s" % [len(r) for r in rows])
    p.check(sum(x.shape[0] for r in rows for x in r) == 2 * N, "lines: %s" % [x.shape for r in rows for x in r])
    if [len(r) for r in rows] != [1, 1]:
        return
    first = rows[0][0][p.dy:p.dy + N]
    p.check((first[:, :a] == 3).all() and (first[:, a:2 * a] == 2).all() and not first[:, 2 * a:].any(),
            "the first row's blocks: %s" % (box(first),))
    p.check(box(rows[1][0]) is None, "the second row printed: %s" % (box(rows[1][0]),))
    for n in (1, 2):
        for b in range(1, 9):
            if b != board:
                p.check(all(box(x) is None for x in p.swathes(b, n)), "controller %d board %d printed" % (n, b))


def blank(p):
    """The recorded swathes of every board in use: some, all zero."""
    for b in range(1, p.int("boards") + 1):
        files = sorted(glob.glob(os.path.join(p.folder, "record", "QVHC1-B%d-S*.bin" % b)))
        p.check(files, "board %d received nothing" % b)
        for f in files:
            data = np.fromfile(f, dtype=np.uint8)
            p.check(data.size > 0 and not data.any(), "%s: %d bytes, %d not zero" % (f, data.size, np.count_nonzero(data)))


PROBES = {name: f for name, f in list(globals().items()) if callable(f) and name not in ("values", "box", "Probe")}


def probe(words):
    """Runs the probe named by the first word with the name=value words after it; 0 when all holds."""
    p = Probe(dict(a.split("=", 1) for a in words[1:]))
    PROBES[words[0]](p)
    for f in p.failures:
        print(f)
    if p.failures:
        dump(p)
    return 1 if p.failures else 0


def batch(path):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "dravmaster"))
    import swathes_to_png

    failed = 0
    for line in open(path):
        if not line.strip():
            continue
        case, rebuild, words = line.rstrip("\n").split("\t")
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            try:
                code = swathes_to_png.main(shlex.split(rebuild)) or probe(shlex.split(words))
            except (Exception, SystemExit):
                traceback.print_exc(file=out)
                code = 1
        values.cache_clear()  # the pictures of one case at a time in memory
        if code:
            failed += 1
            for text in out.getvalue().splitlines():
                print("%s: %s" % (case, text))
    return 1 if failed else 0


def main():
    if sys.argv[1] == "--batch":
        return batch(sys.argv[2])
    return probe(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
