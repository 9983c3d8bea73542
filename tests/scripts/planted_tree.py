"""A small tree of planted files, in a temporary folder, that one of the project's checks runs on."""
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
