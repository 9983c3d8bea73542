"""Small trees of planted files, in temporary folders, that one of the project's checks runs on."""
import os
import subprocess
import sys
import tempfile


def run_check(check, files):
    """Writes files (path: text) into a fresh tree and runs the check script on it: its exit code and output."""
    with tempfile.TemporaryDirectory() as tree:
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, check, tree], capture_output=True, text=True)
        return done.returncode, done.stdout


class PlantedTreeChecks:
    """Beside unittest.TestCase: CHECK the script, SOURCE this tree, CLEAN the files every case starts from."""

    CHECK = SOURCE = None
    CLEAN = {}

    def check_cases(self, cases):
        """Each case: a name, the files it changes or adds, the exit code, lines the output holds."""
        for name, change, code, lines in cases:
            with self.subTest(name):
                files = dict(self.CLEAN)
                files.update(change)
                returncode, out = run_check(self.CHECK, files)
                self.assertEqual(returncode, code, out)
                for line in lines:
                    self.assertIn(line, out)

    def test_this_tree(self):
        done = subprocess.run([sys.executable, self.CHECK, self.SOURCE], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)
