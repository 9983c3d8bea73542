#!/usr/bin/env python3
"""scripts/check-layer-links on this tree's build: the machine layer links alone, and a call from machine/ to a
panel function, compiled as a source of machine/ is and planted among the machine's library members, fails the
check with the symbol and the panel's layer. Only the machine layer is linked."""
import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1))
BUILD = os.path.abspath(sys.argv.pop(1))
CHECK = os.path.join(SOURCE, "scripts", "check-layer-links")
PLANTED = """// A call from the machine up to the main panel.
#include "app/panel/kvr_panel.h"

void PlantedMachineCall() { KvrPanel::Instance(); }
"""


def compile_as_machine_source(source, output):
    """Compiles source with the flags of a machine/ source in the build (compile_commands.json)."""
    with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    entry = next(e for e in entries if "/machine/ctrl/" in e["file"] and "/tests/" not in e["file"])
    words = shlex.split(entry["command"])
    command = []
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-c"):
            skip = True
        elif word not in ("-MD",):
            command.append(word)
    command += ["-c", source, "-o", output]
    subprocess.run(command, cwd=entry["directory"], check=True)


def check(*arguments):
    done = subprocess.run([sys.executable, CHECK, BUILD, "--layer", "machine", *arguments],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


class CheckLayerLinks(unittest.TestCase):
    def test_a_planted_call_up_to_the_panel_fails_the_machines_link(self):
        code, out = check()
        self.assertEqual(code, 0, out)
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "planted_call.cpp")
            with open(source, "w") as f:
                f.write(PLANTED)
            planted = os.path.join(scratch, "planted_call.o")
            compile_as_machine_source(source, planted)
            code, out = check("--plant", "machine=" + planted)
        self.assertEqual(code, 1, out)
        self.assertIn("layer 'machine': KvrPanel::Instance() is undefined; it is defined in layer 'panel' "
                      "(libapp_panel.a)", out)


if __name__ == "__main__":
    unittest.main()
