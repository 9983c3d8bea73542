#!/usr/bin/env python3
"""scripts/check-machine-reads on small trees, and on this tree."""
import os
import sys
import unittest

from planted_tree import PlantedTreeChecks

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
CHECK = os.path.join(SOURCE, "scripts", "check-machine-reads")

CLEAN = {
    "pages/a.cpp": '#include "machine/machine_use.h"\nint f() {\n    const MachineRead machine;\n'
                   "    return machine->VacuumZoneCount;\n}\n",
    "app/panel/b.cpp": "// Plotter() is named in a comment only\nconst char* t = \"Plotter()\";\n",
    "machine/c.cpp": "PLOTTER& m = Plotter();\n",
    "network/d.cpp": "int low() { return Plotter().Ink.InkTankLow[0]; }\n",
}


class CheckMachineReads(PlantedTreeChecks, unittest.TestCase):
    CHECK, SOURCE, CLEAN = CHECK, SOURCE, CLEAN

    def test_cases(self):
        cases = [
            ("reads, comments and literals; the machine layer and the web are not the UI", {}, 0, []),
            ("a page naming the machine object, by file and line",
             {"pages/e.cpp": "#include <string>\n\nQVFdrv* d() { return Plotter().SafetyPlc; }\n"}, 1,
             ["pages/e.cpp:3: names Plotter()"]),
            ("the panel naming it with spaces, after a block comment",
             {"app/panel/f.cpp": "/* Plotter() */ int x = Plotter ( ).VacuumZoneCount;\n"}, 1,
             ["app/panel/f.cpp:1: names Plotter()"]),
            ("a page reaching the devices through the automation object",
             {"pages/g.h": "inline int n() { return QVFauto::Instance()->DeviceCount(); }\n"}, 1,
             ["pages/g.h:1: names QVFauto::Instance()"]),
        ]
        self.check_cases(cases)


if __name__ == "__main__":
    unittest.main()
