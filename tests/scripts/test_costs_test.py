#!/usr/bin/env python3
"""tests/test_costs.py: the costs it finds in planted test sources, and the late long tests it names in a ctest
run's output."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(SOURCE, "tests", "test_costs.py")

FIXTURE = ('#pragma once\nclass Rig : public ::testing::Test {\nprotected:\n'
           '    void SetUp() override { rig.Start(); }\n    beltrig::BeltRig rig;\n};\n')
SOURCE_FILE = '''#include "rig.h"
namespace {
// A helper the test calls, which starts the program.
int startProgram() { return run(std::string(QV_BINARY_DIR) + "/app/ORUfw64"); }
const std::string kPeer = "scripts/run";
}  // namespace

TEST(Plain, Short) { EXPECT_EQ(1, 1); }

TEST(Program, ThroughAHelper) { EXPECT_EQ(startProgram(), 0); }

TEST(System, APeer) {
    // runPeer( in a comment is no marker
    EXPECT_EQ(runPeer("model_start.py"), 0);
}

TEST_F(Rig, ThroughItsFixture) { EXPECT_TRUE(true); }

TEST_P(Wired, NamedCost) {
    QVTEST_COST(25);
    if (wired_test::RanInPrivateNetwork()) return;
}

TEST(Flash, DISABLED_Long) { QVTEST_COST(40); }
'''


def scan(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, "tests", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        out = os.path.join(root, "costs.txt")
        subprocess.run([sys.executable, SCRIPT, "scan", os.path.join(root, "tests"), out], check=True)
        with open(out) as f:
            return {line.split()[0]: (int(line.split()[1]), line.split()[2]) for line in f}


def order(log):
    with tempfile.NamedTemporaryFile("w", suffix=".log") as f:
        f.write(log)
        f.flush()
        done = subprocess.run([sys.executable, SCRIPT, "order", f.name], capture_output=True, text=True)
        return done.returncode, done.stdout


class TestCosts(unittest.TestCase):
    def test_scan(self):
        found = scan({"suite/a_test.cpp": SOURCE_FILE, "suite/rig.h": FIXTURE})
        program, machine = "the_controller_program_on_a_simulated_machine", "a_machine_on_its_simulated_devices"
        cases = [
            ("Plain.Short", None),
            ("Program.ThroughAHelper", (60, program)),
            ("System.APeer", (60, program)),
            ("Rig.ThroughItsFixture", (30, machine)),
            ("Wired.NamedCost", (25, "named_in_the_test")),
            ("Flash.Long", (40, "named_in_the_test")),
        ]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(found.get(name), expected, found)

    def test_order(self):
        # 40 starts: the first 5 % are the first two.
        starts = ["      Start %2d: Test%d" % (i, i) for i in range(1, 41)]
        ends = ["%d/40 Test #%d: Test%d ....   Passed   %5.2f sec" % (i, i, i, s)
                for i, s in [(1, 95.0), (2, 21.0), (3, 2.0), (30, 19.9), (31, 20.0), (40, 64.5)]]
        code, out = order("\n".join(starts + ends) + "\n")
        self.assertEqual(code, 1, out)
        self.assertIn("2 test(s) took 20 s or more but started after the first 2 starts", out)
        self.assertIn("Test31: 20 s, start 31 of 40", out)
        self.assertIn("Test40: 64 s, start 40 of 40", out)
        self.assertNotIn("Test1:", out)
        self.assertNotIn("Test30:", out)
        code, out = order("\n".join(starts[:1] + ends[:1]) + "\n")
        self.assertEqual((code, out), (0, ""))


if __name__ == "__main__":
    unittest.main()
