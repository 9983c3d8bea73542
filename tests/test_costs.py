#!/usr/bin/env python3
"""The tests' costs, for ctest to start the long tests first on a fresh build (it has no timings of its own then),
and the check that it did.

    test_costs.py scan TESTS_FOLDER OUT     writes the cost of each long GoogleTest test to OUT, one per line:
                                            "Suite.Name cost kind file:line"; the build runs it
                                            (target test_costs) whenever a test source changes
    test_costs.py order CTEST_OUTPUT        names every test that took 20 s or more and started after the first
                                            5 % of the starts, in a ctest run's output; scripts/test runs it

A test's cost comes from where it is defined: a test that starts a whole machine costs by its kind (the KINDS
below, found in the test's body, its fixture and the helpers of its file that it calls), and any test may name
its own cost with QVTEST_COST(seconds) (tests/common/test_util.h) in its body or fixture, which wins. Tests that are
no GoogleTest test give their COST where they are added (add_test).
"""
import os
import re
import sys

# The kinds of whole-machine test and the seconds each costs on 8 cores: the markers are the ways the tests start
# one. The costs only order the start; the longest kind first.
KINDS = [
    ("the controller program on a simulated machine", 60, [
        r"\brunPeer\s*\(",            # tests/system: a Python peer that starts scripts/run
        r"/app/ORUfw",                # the program itself (ORUfw64, ORUfw)
    ]),
    ("a machine on its simulated devices", 30, [
        r"\bRanInPrivateNetwork\s*\(",  # the wired machine tests (tests/machine/wired_fixture.h)
        r"\bwired_line::", r"\b(WiredBelt|BeltRig|MachineSet|Va416Machine)\b",  # the machines of sim/machines
        r"QVTEST_IN_PRIVATE_NETWORK\s*\(\s*\"2\.1\.",  # a gateway at the machine network's address
    ]),
]
COST = re.compile(r"\bQVTEST_COST\s*\(\s*(\d+)\s*\)")
TEST = re.compile(r"\b(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)\s*\{")
LONG_SECONDS = 20
FIRST_SHARE = 0.05


def blank(text, keep_strings):
    """The text with comments (and, unless keep_strings, the insides of literals) made blanks of the same length,
    so that offsets and lines stay as they are."""
    out, i, n = list(text), 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif text[i] in "\"'" and not (text[i] == "'" and i and text[i - 1].isalnum()):
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if not keep_strings:
                for k in range(i + 1, min(j, n)):
                    out[k] = " "
            i = j + 1
            continue
        else:
            i += 1
            continue
        for k in range(i, j):
            if out[k] != "\n":
                out[k] = " "
        i = j
    return "".join(out)


def block(code, at):
    """The end of the braced block that opens at code[at]."""
    depth = 0
    for k in range(at, len(code)):
        if code[k] == "{":
            depth += 1
        elif code[k] == "}":
            depth -= 1
            if depth == 0:
                return k + 1
    return len(code)


class File:
    def __init__(self, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.path = path
        self.text = blank(text, keep_strings=True)  # comments gone, literals kept: what the markers read
        self.code = blank(text, keep_strings=False)  # what the braces are counted in
        self.functions = {}  # a function or constant defined in the file -> its whole text
        for m in re.finditer(r"\b(\w+)\s*\([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*\)\s*(?:const\s*)?(?:noexcept\s*)?"
                             r"(?:->\s*[\w:<>, ]+\s*)?\{", self.code):
            if m.group(1) not in ("if", "for", "while", "switch", "catch", "TEST", "TEST_F", "TEST_P"):
                self.functions.setdefault(m.group(1), self.text[m.start():block(self.code, m.end() - 1)])
        # Constants a test may name its program or machine by.
        for m in re.finditer(r"\b(\w+)\s*(?:\[[^\]]*\])?\s*=[^;{]*;", self.code):
            line_start = self.code.rfind("\n", 0, m.start()) + 1
            if re.match(r"\s*(?:static\s+)?(?:const|constexpr|inline)\b", self.code[line_start:m.start()]):
                self.functions.setdefault(m.group(1), self.text[line_start:m.end()])
        self.classes = {}  # a class or struct defined in the file -> its text
        for m in re.finditer(r"\b(?:class|struct)\s+(\w+)[^;{()]*\{", self.code):
            self.classes.setdefault(m.group(1), self.text[m.start():block(self.code, m.end() - 1)])

    def tests(self):
        for m in TEST.finditer(self.code):
            yield m.group(2), m.group(3), self.code.count("\n", 0, m.start()) + 1, \
                self.text[m.start():block(self.code, m.end() - 1)]

    def reach(self, text, depth=2):
        """The text with that of the file's functions and constants it names, to depth names deep."""
        seen, frontier, whole = set(), [text], [text]
        for _ in range(depth):
            found = []
            for part in frontier:
                for name in set(re.findall(r"\b(\w+)\b", part)):
                    if name in self.functions and name not in seen:
                        seen.add(name)
                        found.append(self.functions[name])
            whole += found
            frontier = found
        return "\n".join(whole)


def cost_of(text):
    """(seconds, kind) of a test's text; None when it is no long test."""
    m = COST.search(text)
    if m:
        return int(m.group(1)), "named in the test"
    best = None
    for kind, seconds, markers in KINDS:
        if any(re.search(marker, text) for marker in markers) and (best is None or seconds > best[0]):
            best = (seconds, kind)
    return best


def scan(folder):
    rows = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(".cpp"):
                continue
            path = os.path.join(root, name)
            f = File(path)
            # Local headers of the file's folder may hold the fixture.
            headers = [File(os.path.join(root, h)) for h in re.findall(r'#\s*include\s*"([^"/]+\.h)"', f.text)
                       if os.path.isfile(os.path.join(root, h))]
            for suite, test, line, body in f.tests():
                text = f.reach(body)
                fixture = f.classes.get(suite) or next((h.classes[suite] for h in headers if suite in h.classes), "")
                text += "\n" + f.reach(fixture)
                found = cost_of(text)
                if found:
                    rows.append(f"{suite}.{test.removeprefix('DISABLED_')} {found[0]} {found[1].replace(' ', '_')} "
                                f"{os.path.relpath(path, os.path.dirname(folder))}:{line}")
    return rows


def order(log):
    """The tests of a ctest run that took LONG_SECONDS or more and started after the first FIRST_SHARE of the
    starts: [(name, seconds, start index, starts)]."""
    starts, times = [], {}
    with open(log, encoding="utf-8", errors="replace") as f:
        for text in f:
            m = re.match(r"\s*Start\s+\d+:\s+(\S+)", text)
            if m:
                starts.append(m.group(1))
                continue
            m = re.search(r"Test\s+#\d+:\s+(\S+)\s.*?([\d.]+)\s+sec\s*$", text)
            if m:
                times[m.group(1)] = float(m.group(2))
    first = max(1, int(len(starts) * FIRST_SHARE))
    late = []
    for index, name in enumerate(starts):
        if index >= first and times.get(name, 0) >= LONG_SECONDS:
            late.append((name, times[name], index + 1, len(starts)))
    return late, first


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "scan":
        rows = scan(os.path.abspath(sys.argv[2]))
        text = "".join(row + "\n" for row in rows)
        # Written only when it changed, so that ctest's files that read it are not made anew for nothing.
        try:
            with open(sys.argv[3], encoding="utf-8") as f:
                if f.read() == text:
                    return 0
        except OSError:
            pass
        with open(sys.argv[3] + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(sys.argv[3] + ".tmp", sys.argv[3])
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "order":
        late, first = order(sys.argv[2])
        if late:
            print(f"test_costs: {len(late)} test(s) took {LONG_SECONDS} s or more but started after the first "
                  f"{first} starts; give each a cost where it is defined (QVTEST_COST, or COST beside add_test):")
            for name, seconds, index, starts in late:
                print(f"  {name}: {seconds:.0f} s, start {index} of {starts}")
        return 1 if late else 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
