#!/usr/bin/env python3
"""Kills the controller of scripts/run's model 12 (SIGKILL) at random times and starts it again, COUNT times: while
it starts, once it is ready, and while it prints the jobs a RIP sends. After every kill every data file must hold
whole records, every parameter file whole lines and no process may be left; every start must reach "Machine
ready". Every CHECK_EVERY kills, and once at the end, the appended files are torn as a power cut would leave them
(the tail of their last record cut off), the controller is started, stopped with SIGTERM (exit code 0) and its log
must name every torn file.

usage: kill_campaign.py SOURCE_DIR BUILD_DIR WORK_DIR COUNT [SEED [PHASES]]
PHASES weighs where the kills land, as "starting=1,ready=2,printing=5" (the default).
The machine's progress is read from its durable records and the web status, never from the log, which the
controller writes out in batches (a kill loses its last lines, as designed).
"""
import collections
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
from machine import (Failure, controller_pid, descendants, eventually, exe_of, kill_all, start_run, step,  # noqa: E402
                     stop_run)

from acceptance import DIALOG_COLOUR, DIALOG_NO, DIALOG_PROBE, JOB_RUNNING, REMOTE, status_text  # noqa: E402
# Record sizes of the data files; the replaced ones hold exactly one record.
APPENDED = {"printjobs5.dat": 1024, "events.log": 128, "heads.dat": 496, "inkusage.dat": 96, "envlog.dat": 8,
            "users.dat": 64, "admins.dat": 64, "events2.dat": 40}
REPLACED = {"counters2.dat": 2128, "info.dat": 36}
PARAMETER_LINE = re.compile(r"^[A-Za-z0-9_.\[\]-]+=.*$")
TEMPORARY = re.compile(r"^(.+)\.[A-Za-z0-9]{6}$")  # a replaced file's temporary, left by a kill before its rename
EVENT_RECORD, EVENT_CODE = 128, 12
MACHINE_READY, START_JOB = 121, 102
START_LIMIT = 120  # seconds from scripts/run to "Machine ready"
STOP_LIMIT = 60  # seconds from SIGTERM to the end of scripts/run
CHECK_EVERY = 20
# Where the kills land: (phase, weight). "starting": before "Machine ready"; "ready": once ready, at a random time
# while it initialises, enters remote mode and takes jobs; "printing": once the web status shows a job's passes.
PHASES = "starting=1,ready=2,printing=5"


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


def temporaries(data):
    """Temporaries of replaced files and parameter files left in the data folder."""
    names = os.listdir(data)
    return sorted(n for n in names if (m := TEMPORARY.match(n)) and m.group(1) in names and
                  (m.group(1) in REPLACED or m.group(1).endswith(".par")))


def stopped_whole(run, data, limit):
    """SIGTERM to scripts/run (see stop_run), then every data and parameter file whole and no temporary left.
    Returns the seconds the stop took."""
    stopped = stop_run(run, limit)
    step("SIGTERM: ended with 0 after %.1f s, nothing left" % stopped)
    torn = check_files(data)
    if torn:
        raise Failure("torn by the stop: %s" % ", ".join(torn))
    left = temporaries(data)
    if left:
        raise Failure("temporaries left by the stop: %s" % ", ".join(left))
    step("every data and parameter file whole")
    return stopped


def events(data):
    """The event codes of events.log's whole records."""
    try:
        with open(os.path.join(data, "events.log"), "rb") as f:
            raw = f.read()
    except OSError:
        return []
    return [raw[i + EVENT_CODE] for i in range(0, len(raw) - EVENT_RECORD + 1, EVENT_RECORD)]


def tear(data, rng):
    """Cuts part of the last record off every appended file that holds one, as a power cut in an append leaves
    it; returns the names torn."""
    torn = []
    for name, size in APPENDED.items():
        path = os.path.join(data, name)
        if os.path.isfile(path) and os.path.getsize(path) >= size:
            os.truncate(path, os.path.getsize(path) - rng.randrange(1, size))
            torn.append(name)
    return torn


def drive(stop, data, state):
    """Remote mode once the start-up sequence is done, then jobs one after another, until stopped: what the kills
    interrupt."""
    try:
        viewer = eventually("the remote panel", lambda: stop.is_set() or connect(), 60)
        if stop.is_set():
            return
        enter_remote(stop, viewer)
        viewer.close()
        while not stop.is_set():
            state["jobs"] += 1
            subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "rip_job.py"),
                            "9100", "--name", "kill_%07d.prn" % state["jobs"], "--rows", "400"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    except Exception:  # the kill ends the run under it: whatever it was doing fails then
        pass


def enter_remote(stop, viewer):
    """Presses the home page's remote button once the start-up sequence is done (the web status shows local
    mode), answers "No" to a pressure roll's question, and presses again if a busy machine missed a press."""
    def asks():
        face = viewer.picture.getpixel(DIALOG_PROBE)
        return max(abs(a - b) for a, b in zip(face, DIALOG_COLOUR)) <= 12  # within JPEG's error
    while not stop.is_set():
        text = status_text()
        if text == "Ready..." or text.startswith(JOB_RUNNING):
            return
        viewer.update(0.3)
        if asks():
            viewer.press(*DIALOG_NO)
        elif text == "Printer in local mode...":
            viewer.press(*REMOTE)
        else:
            continue
        # The press's outcome (remote mode, or the question) before another press.
        end = time.monotonic() + 5
        while not stop.is_set() and time.monotonic() < end and status_text() == text:
            viewer.update(0.3)
            if asks():
                break


def connect():
    try:
        return rpanel.RemotePanel(9201)
    except (OSError, EOFError, RuntimeError):
        return None


def running(run, what):
    if run.poll() is not None:
        raise Failure("%s: scripts/run ended with %s" % (what, run.returncode))


def wait_ready(run, data, readies, k):
    """Until a new "Machine ready" record; fails when scripts/run ends first or the limit passes."""
    def ready():
        running(run, "restart %d" % k)
        return events(data).count(MACHINE_READY) > readies
    eventually("restart %d: \"Machine ready\"" % k, ready, START_LIMIT, 0.1)


def what_runs():
    """The machine's state just before the kill, by the web status."""
    text = status_text() or "(no status)"
    return text.split(" (")[0]


def left_running(run, k):
    left = [exe_of(p) for p in descendants(run.pid)]
    if left:
        raise Failure("kill %d: left running %s" % (k, left))


def check_round(source, build, data, work, rng, k, torn_before):
    """Tears the appended files, starts, stops with SIGTERM and finds every torn file named in the log."""
    torn = sorted(set(torn_before) | set(tear(data, rng)))
    logs_before = log_names(data)
    readies = events(data).count(MACHINE_READY)
    with open(os.path.join(work, "run.log"), "w") as out:
        run = start_run(source, build, data, out)
        try:
            wait_ready(run, data, readies, k)
            run.send_signal(signal.SIGTERM)
            code = run.wait(STOP_LIMIT)
            if code != 0:
                raise Failure("check %d: scripts/run ended with %d after SIGTERM" % (k, code))
            left_running(run, k)
        finally:
            kill_all(run)
    log = new_log(data, logs_before)
    for name in torn:
        if not re.search(re.escape(name) + r".*(torn record|after the last whole record)", log):
            raise Failure("check %d: the torn %s was not reported" % (k, name))
    step("check %d: torn %s reported, stopped with exit code 0" % (k, ", ".join(torn) or "nothing"))
    return check_files(data)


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
    landed = collections.Counter()
    names = ("starting", "ready", "printing")
    weighed = dict(p.split("=") for p in (sys.argv[6] if len(sys.argv) > 6 else PHASES).split(","))
    weights = [float(weighed.get(p, 0)) for p in names]
    state = {"jobs": 0}
    started = time.monotonic()
    try:
        for k in range(count):
            if k and k % CHECK_EVERY == 0:
                torn_before = check_round(source, build, data, work, rng, k, torn_before)
            # The first start configures the drives; a kill before it is ready would only repeat that. The first
            # kill lands while printing.
            phase = rng.choices(names, weights)[0] if k else "printing"
            readies = events(data).count(MACHINE_READY)
            jobs = events(data).count(START_JOB)
            out = open(os.path.join(work, "run.log"), "w")
            run = start_run(source, build, data, out)
            stop = threading.Event()
            driver = threading.Thread(target=drive, args=(stop, data, state))
            try:
                if phase == "starting":
                    # From the controller's own start: scripts/run first starts the simulated devices.
                    eventually("restart %d: the controller" % k,
                               lambda: running(run, "restart %d" % k) or controller_pid(run), 60, 0.05)
                    time.sleep(rng.uniform(0, 8))
                    running(run, "restart %d" % k)
                else:
                    wait_ready(run, data, readies, k)
                    driver.start()
                    if phase == "ready":
                        time.sleep(rng.uniform(0, 15))
                    else:
                        eventually("restart %d: a job" % k, lambda: status_text().startswith(JOB_RUNNING), 90, 0.1)
                        eventually("restart %d: passes printing" % k,
                                   lambda: status_text().startswith("Printing..."), 60, 0.1)
                        time.sleep(rng.uniform(0, 3))
                # Kill right after reading the state, so the state is that of the kill.
                what = what_runs()
                pid = controller_pid(run)
                if pid is None:
                    raise Failure("kill %d: no controller running (scripts/run ended with %s)" % (k, run.poll()))
                os.kill(pid, signal.SIGKILL)
                code = run.wait(60)
                if phase == "starting" and events(data).count(MACHINE_READY) <= readies:
                    what = "before ready"
                landed[what] += 1
                step("kill %d (%s): %s, %d jobs started; scripts/run ended with %d" %
                     (k, phase, what, events(data).count(START_JOB) - jobs, code))
                left_running(run, k)
                torn_before = check_files(data)
                if torn_before:
                    step("  torn: %s" % ", ".join(torn_before))
                left = temporaries(data)
                if left:
                    step("  temporaries left: %s" % ", ".join(left))
            finally:
                stop.set()
                kill_all(run)
                out.close()
                if driver.is_alive():
                    driver.join(70)
        torn_before = check_round(source, build, data, work, rng, count, torn_before)
    except Failure as e:
        print("FAILED:", e, flush=True)
        with open(os.path.join(work, "run.log"), errors="replace") as f:
            print(f.read()[-3000:])
        return 1
    left = temporaries(data)
    if len(left) > len(REPLACED) + 16:
        print("FAILED: temporaries pile up: %s" % left, flush=True)
        return 1
    step("%d kills in %.0f s, every restart ready, every file whole; the kills landed: %s" %
         (count, time.monotonic() - started, ", ".join("%s %d" % kv for kv in sorted(landed.items()))))
    return 0


def log_names(data):
    logs = os.path.join(data, "Logs")
    return set(os.listdir(logs)) if os.path.isdir(logs) else set()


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
