#!/usr/bin/env python3
"""Kills the controller of scripts/run's model 12 (SIGKILL) at random times and starts it again, COUNT times: while
it starts, while it initialises, and while it prints jobs a RIP sends. After every kill every data file must hold
whole records and every parameter file whole lines; a torn tail must be reported by the next start, and every start
must reach "Machine ready".

usage: kill_campaign.py SOURCE_DIR BUILD_DIR WORK_DIR COUNT [SEED]
"""
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpanel  # noqa: E402
from machine import Failure, controller_pid, descendants, eventually, exe_of, kill_all, start_run, step  # noqa: E402

from acceptance import DIALOG_COLOUR, DIALOG_NO, DIALOG_PROBE, REMOTE  # noqa: E402
# Record sizes of the data files; the replaced ones hold exactly one record.
APPENDED = {"printjobs5.dat": 1024, "events.log": 128, "heads.dat": 496, "inkusage.dat": 96, "envlog.dat": 8,
            "users.dat": 64, "admins.dat": 64, "events2.dat": 40}
REPLACED = {"counters2.dat": 2128, "info.dat": 36}
PARAMETER_LINE = re.compile(r"^[A-Za-z0-9_.\[\]-]+=.*$")


def check_files(data):
    """Torn append files (reported at the next start); fails on anything else that is not whole."""
    torn = []
    for name in os.listdir(data):
        path = os.path.join(data, name)
        if not os.path.isfile(path):
            continue
        size = os.path.getsize(path)
        if name in APPENDED and size % APPENDED[name]:
            torn.append(name)
        elif name in REPLACED and size != REPLACED[name]:
            raise Failure("%s: %d bytes, not one record of %d" % (name, size, REPLACED[name]))
        elif name.endswith(".par"):
            with open(path, "rb") as f:
                text = f.read()
            if text and not text.endswith(b"\n"):
                raise Failure("%s: a torn last line %r" % (name, text.splitlines()[-1]))
            for line in text.decode("utf-8", "replace").splitlines():
                if line.strip() and not line.startswith((";", "#", "[")) and not PARAMETER_LINE.match(line):
                    raise Failure("%s: a damaged line %r" % (name, line))
    return torn


def drive(stop, data, before):
    """The start-up, remote mode, and jobs one after another, until stopped: what the kills interrupt."""
    try:
        viewer = eventually("the remote panel", lambda: connect(), 60)
        eventually("\"Machine ready\"", lambda: stop.is_set() or "Machine ready" in new_log(data, before), 90)
        eventually("the start-up sequence", lambda: stop.is_set() or viewer.update(0.2) < 0 or
                   "Start-up sequence done" in new_log(data, before), 120)
        viewer.press(*REMOTE)
        viewer.update(1)
        # A machine with a pressure roll asks whether to lower it: "No".
        face = viewer.picture.getpixel(DIALOG_PROBE)
        if max(abs(a - b) for a, b in zip(face, DIALOG_COLOUR)) <= 12:
            viewer.press(*DIALOG_NO)
        viewer.close()
        n = 0
        while not stop.is_set():
            n += 1
            subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "rip_job.py"),
                            "9100", "--name", "kill_%07d.prn" % n, "--rows", "400"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    except Exception:  # the kill ends the run under it: whatever it was doing fails then
        pass


def connect():
    try:
        return rpanel.RemotePanel(9201)
    except (OSError, EOFError, RuntimeError):
        return None


def main():
    source, build, work, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    seed = int(sys.argv[5]) if len(sys.argv) > 5 else int(time.time())
    rng = random.Random(seed)
    data = os.path.join(work, "data")
    os.makedirs(data, exist_ok=True)
    subprocess.run([os.path.join(build, "sim/machines/set_parameters"), data, "Settings.EventLog.EnableLog=1",
                    "Settings.EventLog.MinimumPauseTime=30000",
                    "Status.BoardsPower=1"], check=True, stdout=subprocess.DEVNULL)
    step("%d kills, seed %d" % (count, seed))
    torn_before = []
    longest = 25.0  # seconds from "Machine ready" to a kill: the initialisation and a few jobs
    for k in range(count):
        logs_before = set(os.listdir(os.path.join(data, "Logs"))) if os.path.isdir(os.path.join(data, "Logs")) else set()
        out = open(os.path.join(work, "run.log"), "w")
        run = start_run(source, build, data, out)
        stop = threading.Event()
        driver = threading.Thread(target=drive, args=(stop, data, logs_before))
        try:
            # Every start must reach "Machine ready"; a kill before that would hide a failed start.
            eventually("restart %d: \"Machine ready\"" % k, lambda: "Machine ready" in new_log(data, logs_before), 120)
            for name in torn_before:
                if not re.search(re.escape(name) + r".*(torn record|after the last whole record)",
                                 new_log(data, logs_before)):
                    raise Failure("restart %d: the torn %s was not reported" % (k, name))
            driver.start()
            delay = rng.uniform(0, longest)
            time.sleep(delay)
            pid = controller_pid(run)
            if pid is None:
                raise Failure("kill %d: no controller running (scripts/run ended with %s)" % (k, run.poll()))
            os.kill(pid, signal.SIGKILL)
            code = run.wait(60)
            what = "printing" if "Start job" in new_log(data, logs_before) else "starting"
            step("kill %d at %.1f s after ready (%s); scripts/run ended with %d" % (k, delay, what, code))
            left = [exe_of(p) for p in descendants(run.pid)]
            if left:
                raise Failure("kill %d: left running %s" % (k, left))
            torn_before = check_files(data)
            if torn_before:
                step("  torn: %s" % ", ".join(torn_before))
        except Failure as e:
            print("FAILED:", e, flush=True)
            with open(os.path.join(work, "run.log"), errors="replace") as f:
                print(f.read()[-3000:])
            return 1
        finally:
            stop.set()
            kill_all(run)
            out.close()
            if driver.is_alive():
                driver.join(10)
    step("%d kills, every restart ready, every file whole" % count)
    return 0


def new_log(data, before):
    """The log files this start wrote (the older ones stay as they are)."""
    logs = os.path.join(data, "Logs")
    text = ""
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        if name in before:
            continue
        with open(os.path.join(logs, name), errors="replace") as f:
            text += f.read()
    return text


if __name__ == "__main__":
    sys.exit(main())
