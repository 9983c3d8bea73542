#!/usr/bin/env python3
"""gallery_check.py FOLDER...  |  gallery_check.py --self-test

Checks the widget dumps ("<page>.txt") that page_gallery wrote into each FOLDER (one machine model each) as an
operator would look at the pages:
  - every text a visible control drew lies whole inside its place (the control, and for an input field the label
    slot above its value box), and none had to be cut;
  - no two visible controls overlap, unless the table below says that page's pair is meant to.
Prints one line per fault and ends with 1 when there is any.
"""
import os
import re
import sys

# Controls meant to overlap beyond what the pages' own control tables say (a row drawn over the one before it):
# (page, first control, second control, reason). A control is named by its id or by its name (every member of a
# family carries the family's name). None is needed today; a new entry says why the two may lie on each other.
MEANT_TO_OVERLAP = []

LINE = re.compile(r"^(\d+) (\S*) '(.*)' on=(-?\d+) en=(\d+) vis=(\d+) col=(\d+) icon=(\S+) (-?\d+),(-?\d+) "
                  r"(\d+)x(\d+) kind=(\w+)( back)?(?: over=(\d+))?(?: \[icon (-?\d+),(-?\d+) (\d+)x(\d+)\])?"
                  r"((?: \[(?:cut )?text [^\]]*\])*)$")
TEXT = re.compile(r"\[(cut )?text (-?\d+),(-?\d+) (\d+)x(\d+) in (-?\d+),(-?\d+) (\d+)x(\d+)\]")


class Control:
    def __init__(self, match):
        g = match.groups()
        self.id, self.name, self.text = int(g[0]), g[1], g[2]
        self.visible = g[5] == "1"
        self.rect = (int(g[8]), int(g[9]), int(g[10]), int(g[11]))
        self.kind = g[12]
        self.overlays = int(g[14]) if g[14] else 0
        self.icon = (int(g[15]), int(g[16]), int(g[17]), int(g[18])) if g[15] else None
        self.texts = []
        for t in TEXT.finditer(g[19]):
            box = (int(t.group(2)), int(t.group(3)), int(t.group(4)), int(t.group(5)))
            area = (int(t.group(6)), int(t.group(7)), int(t.group(8)), int(t.group(9)))
            self.texts.append((box, area, bool(t.group(1))))
        # What the control puts on the screen: a button, value field or scroll bar its whole rectangle; a label its
        # text and icon (its whole rectangle when it is filled or lights an LED in it), an LED lamp its lamp and text.
        if g[13] or self.kind not in ("label", "led") or (self.kind == "label" and g[6] != "0"):
            self.footprint = [self.rect]
        else:
            self.footprint = [box for box, _, _ in self.texts] + ([self.icon] if self.icon else [])

    def label(self):
        return "%d %s '%s'" % (self.id, self.name, self.text)

    def known_as(self, key):
        return key == self.name or key == str(self.id)


def parse(text):
    controls = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        match = LINE.match(line)
        if not match:
            raise ValueError("line %d is no widget: %s" % (number, line))
        controls.append(Control(match))
    return controls


def inside(inner, outer):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return x >= ox and y >= oy and x + w <= ox + ow and y + h <= oy + oh


def overlap(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return min(ax + aw, bx + bw) > max(ax, bx) and min(ay + ah, by + bh) > max(ay, by)


def drawn_over(a, b, by_id):
    """Whether a is drawn over b, directly or over a control drawn over b."""
    seen = set()
    while a.overlays and a.overlays not in seen:
        seen.add(a.overlays)
        if a.overlays == b.id:
            return True
        a = by_id.get(a.overlays)
        if a is None:
            return False
    return False


def meant(page, a, b, table, by_id):
    # A row drawn over the one before it says so in the page's own control table.
    if drawn_over(a, b, by_id) or drawn_over(b, a, by_id):
        return True
    for p, first, second, _ in table:
        if p != page:
            continue
        if (a.known_as(first) and b.known_as(second)) or (a.known_as(second) and b.known_as(first)):
            return True
    return False


def check_page(page, controls, table=MEANT_TO_OVERLAP):
    """The faults of one page's dump, as lines."""
    faults = []
    shown = [c for c in controls if c.visible and c.rect[2] > 0 and c.rect[3] > 0]
    by_id = {c.id: c for c in controls}
    for c in shown:
        for box, area, cut in c.texts:
            if cut:
                faults.append("%s: %s is cut: its text needs %dx%d" % (page, c.label(), box[2], box[3]))
            elif not inside(box, area):
                faults.append("%s: %s: text at %d,%d %dx%d outside its place %d,%d %dx%d" %
                              ((page, c.label()) + box + area))
    for i, a in enumerate(shown):
        for b in shown[i + 1:]:
            touching = any(overlap(p, q) for p in a.footprint for q in b.footprint)
            if touching and not meant(page, a, b, table, by_id):
                faults.append("%s: %s at %d,%d %dx%d overlaps %s at %d,%d %dx%d" %
                              ((page, a.label()) + a.rect + (b.label(),) + b.rect))
    return faults


def check_folder(folder):
    faults = []
    pages = sorted(f for f in os.listdir(folder) if f.endswith(".txt"))
    if not pages:
        faults.append("%s: no widget dumps" % folder)
    for name in pages:
        with open(os.path.join(folder, name)) as f:
            faults += check_page(name[:-4], parse(f.read()))
    return ["%s: %s" % (os.path.basename(os.path.normpath(folder)), f) for f in faults]


def self_test():
    """The check against planted dumps: what it must find and what it must let pass."""
    def widget(id, name, text, x, y, w, h, vis=1, texts="", kind="button", more=""):
        return "%d %s '%s' on=0 en=1 vis=%d col=0 icon=- %d,%d %dx%d kind=%s%s%s" % (id, name, text, vis, x, y, w, h,
                                                                                kind, more, texts)

    table = [("P", "ID_A", "20", "planted")]
    cases = [
        # (what, dump lines, number of faults)
        ("a text inside its control", [widget(1, "ID_X", "Move To", 0, 0, 74, 44, texts=" [text 7,21 58x18 in 0,0 74x44]")], 0),
        ("a text cut at its edge", [widget(1, "ID_X", "Move To", 0, 0, 74, 44,
                                           texts=" [cut text 7,21 62x18 in 0,0 74x44]")], 1),
        ("a text beyond its control", [widget(1, "ID_X", "Long", 0, 0, 74, 44,
                                              texts=" [text -4,21 82x18 in 0,0 74x44]")], 1),
        ("an input label in its slot above", [widget(2, "ID_V", "5", 0, 50, 74, 44,
                                                     texts=" [text 2,46 60x18 in 0,44 74x50]")], 0),
        ("two overlapping controls", [widget(1, "ID_X", "", 0, 0, 74, 44), widget(2, "ID_Y", "", 70, 40, 74, 44)], 1),
        ("controls that only touch", [widget(1, "ID_X", "", 0, 0, 74, 44), widget(2, "ID_Y", "", 74, 0, 74, 44)], 0),
        ("an overlap with a hidden control", [widget(1, "ID_X", "", 0, 0, 74, 44),
                                              widget(2, "ID_Y", "", 10, 10, 74, 44, vis=0)], 0),
        ("an overlap the table names", [widget(10, "ID_A", "", 0, 0, 74, 44), widget(20, "ID_B", "", 10, 10, 74, 44)], 0),
        ("a hidden control's cut text", [widget(1, "ID_X", "Move To", 0, 0, 74, 44, vis=0,
                                                texts=" [cut text 7,21 62x18 in 0,0 74x44]")], 0),
        ("buttons drawn over the ones before them", [widget(1, "ID_X", "", 0, 0, 200, 60),
                                                     widget(2, "ID_Y", "", 150, 0, 44, 38, more=" over=1"),
                                                     widget(3, "ID_Z", "", 106, 0, 44, 38, more=" over=2")], 0),
        ("labels whose rectangles overlap, not their texts", [
            widget(1, "ID_T", "Washer", 0, 0, 396, 32, kind="label", texts=" [text 0,7 55x18 in 0,0 396x32]"),
            widget(2, "ID_U", "Dryer", 0, 29, 198, 32, kind="label", texts=" [text 0,36 45x18 in 0,29 198x32]")], 0),
        ("a label's icon over a button", [widget(1, "ID_I", "", 0, 0, 99, 59, kind="label", more=" [icon 29,12 40x35]"),
                                          widget(2, "ID_B", "", 40, 5, 30, 17)], 1),
        ("two lamps side by side, their rectangles overlapping", [
            widget(1, "ID_L1", "Air trap", 580, 556, 198, 17, kind="led", more=" [icon 755,556 17x17]",
                   texts=" [text 700,556 52x13 in 580,556 198x17]"),
            widget(2, "ID_L2", "", 595, 556, 198, 17, kind="led", more=" [icon 773,556 17x17]")], 0),
        ("two lamps on each other", [widget(1, "ID_L1", "", 0, 0, 17, 17, kind="led", more=" [icon 0,0 17x17]"),
                                     widget(2, "ID_L2", "", 15, 0, 17, 17, kind="led", more=" [icon 15,0 17x17]")], 1),
        ("a filled label's rectangle", [widget(1, "ID_S", "Starting up", 0, 0, 300, 33, kind="label", more=" back"),
                                        widget(2, "ID_B", "", 290, 20, 74, 44)], 1),
    ]
    failed = 0
    for what, lines, expected in cases:
        faults = check_page("P", parse("\n".join(lines)), table)
        if len(faults) != expected:
            failed += 1
            print("self-test: %s: %d faults, expected %d: %s" % (what, len(faults), expected, faults))
    try:
        parse("not a widget line")
        failed += 1
        print("self-test: a malformed dump line was taken")
    except ValueError:
        pass
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = []
    for folder in sys.argv[1:]:
        faults += check_folder(folder)
    for f in faults:
        print(f)
    print("gallery check: %d faults in %s" % (len(faults), ", ".join(sys.argv[1:])))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
