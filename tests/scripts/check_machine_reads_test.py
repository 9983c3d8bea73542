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
    "pages/h.cpp": "void f() {\n    const MachineRead machine;\n"
                   "    if (PLOTTER* m = machine.Given()) m->AntifoamDose = 1;\n}\n",
    "frameworklib/monitors/automation_view.cpp": "QVFauto* Automation(const Look&) { return QVFauto::Instance(); }\n",
    "frameworklib/monitors/m.h": "class M {\n    std::int32_t device = -1;\n    std::string deviceName;\n};\n",
    "frameworklib/monitors/m.cpp": "void M::DrawValues(CDC* dc) {\n    hudview::Read([&](const Look& look) {\n"
                                   "        QVFdrv* driver = hudview::Device(look, device, deviceName);\n    });\n}\n",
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
            ("a page writing through a read's machine cast writable",
             {"pages/i.cpp": "void f(const MachineRead& machine) {\n"
                             "    const_cast<PLOTTER&>(*machine).BladeUpOut = 1;\n}\n"}, 1,
             ["pages/i.cpp:2: names const_cast<PLOTTER"]),
            ("the panel acting on a read's machine without testing it was given",
             {"app/panel/j.cpp": "void f() {\n    const MachineRead machine;\n    machine.Given()->AntifoamDose = 1;\n"
                                 "    UpdateAll(*machine.Given());\n}\n"}, 1,
             ["app/panel/j.cpp:3: names .Given()->", "app/panel/j.cpp:4: names *machine.Given()"]),
            ("a monitor reading a unit of the device table outside a read",
             {"frameworklib/monitors/k.cpp": "void K::DrawValues(CDC* dc) {\n"
                                             "    QVFdrv* d = QVFauto::Instance()->GetDevice(index);\n"
                                             "    Value(dc, d->name);\n}\n"}, 1,
             ["frameworklib/monitors/k.cpp:2: names QVFauto::Instance()",
              "frameworklib/monitors/k.cpp:2: names GetDevice"]),
            ("monitors reading the gateways, the PIDs and the phases outside a read",
             {"frameworklib/monitors/l.cpp": "VZB204* g = VZB204::Find(1);\nQVFpid::ForEach(visit);\n"
                                             "int n = QVFphase::TableCount();\n"}, 1,
             ["l.cpp:1: names VZB204::Find", "l.cpp:2: names QVFpid::ForEach", "l.cpp:3: names QVFphase::TableCount"]),
            ("a monitor keeping a driver or a block across ticks, as a member or a static",
             {"frameworklib/monitors/n.h": "class N {\n    QVFdrv* driver = nullptr;\n    VZB_FB* block;\n};\n",
              "frameworklib/monitors/n.cpp": "static QVFpid* last = nullptr;\n"}, 1,
             ["n.h:2: names QVFdrv*", "n.h:3: names VZB_FB*", "n.cpp:1: names QVFpid*"]),
        ]
        self.check_cases(cases)


if __name__ == "__main__":
    unittest.main()
