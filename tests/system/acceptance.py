#!/usr/bin/env python3
"""The whole machine as scripts/run starts it (model 12), driven from outside as a user and a RIP would:
the remote panel presses the start page's "Initialize" and the home page's remote button, a RIP sends a small job
to the data port, the web status page shows it printing and then idle, and afterwards the data files and the
printhead-controller simulators' swathes are checked. Last, a second RIP stalls in the middle of its job and
SIGTERM must end the whole run within a few seconds all the same, with exit code 0 and no process left.

usage: acceptance.py SOURCE_DIR BUILD_DIR WORK_DIR [--received]
With --received it ends once the data port has taken the job in (the web status, the remote page while the job
prints, the RIP's connection closed) and sends SIGTERM while that job still prints.
Runs in a network of its own (the ports 8080, 9100 and 9201 of the host's 127.0.0.1 are those of scripts/run).
Prints one line per step; exits non-zero at the first failure.
"""
import json
import os
import signal
import struct
import subprocess
import sys
import time

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpanel  # noqa: E402
from machine import (HTTP, Failure, controller_pid, eventually, get, kill_all, start_run, step,  # noqa: E402
                     stop_for_report, stop_run)

RIP_PORT, PANEL_PORT = 9100, 9201
INITIALIZE = (190, 330)  # the start page's "Initialize" (column 1, row 5: 180 by 60)
REMOTE = (150, 30)  # the home page's "ID_REMOTE" (column 1, row 0)
DIALOG_PROBE, DIALOG_COLOUR, DIALOG_NO = (100, 100), (236, 255, 228), (651, 511)  # a question box's face, "No"
# The web status line in remote mode: idle, and while a job comes in and prints.
REMOTE_IDLE, JOB_RUNNING = "Ready...", ("Starting job", "Receiving job", "Heating heads", "Printing...")
# The status line once the start-up sequence is done, in local mode: at once, where the log comes in batches.
LOCAL_READY = "Printer in local mode..."

JOB_NAME, STALLED_NAME = "acceptance_1234567.prn", "stalled.prn"
# The stop while a job waits: the controller ends its job, machine and heads, scripts/run its devices and bridges.
STOP_LIMIT = 30
# Three passes of the heads' 2558 nozzles.
COLOURS, WIDTH, ROWS = 4, 96, 6000
PANEL_SIZE = (800, 600)
# JPEG against the lossless screenshot: the mean difference per channel, and the share of pixels far off.
MEAN_TOLERANCE, FAR_TOLERANCE = 4.0, 0.02

PRINT_JOB_RECORD, PRINT_JOB_STATUS = 1024, 704
EVENT_RECORD, EVENT_CODE = 128, 12
MACHINE_READY = 121  # the event the controller stores once its machine is ready
CARRIAGE_SCANS = 8  # offset in "counters2.dat"


def screenshot(run, work):
    """The panel's own picture: the controller writes its headless screen on SIGUSR1."""
    path = os.path.join(work, "screen.png")
    if os.path.exists(path):
        os.remove(path)
    os.kill(controller_pid(run), signal.SIGUSR1)
    eventually("a screenshot", lambda: os.path.exists(path), 10, 0.05)
    return Image.open(path).convert("RGB").crop((0, 0) + PANEL_SIZE)


def matches(viewer, run, work, what):
    """The viewer's picture against the panel's screenshot, taken while the panel is still; a few tries, since
    the screen may change between the two."""
    for _ in range(5):
        viewer.settle(0.7)
        shot = screenshot(run, work)
        viewer.update(0.3)
        difference = ImageChops.difference(viewer.picture.convert("RGB"), shot)
        pixels = difference.size[0] * difference.size[1]
        histogram = difference.convert("L").histogram()
        mean = sum(i * n for i, n in enumerate(histogram)) / pixels
        far = sum(histogram[40:]) / pixels
        viewer.picture.save(os.path.join(work, "viewer-%s.png" % what))
        if mean <= MEAN_TOLERANCE and far <= FAR_TOLERANCE:
            step("%s: the remote picture matches the screenshot (mean %.2f, far %.4f)" % (what, mean, far))
            return shot
    shot.save(os.path.join(work, "screen-%s.png" % what))
    raise Failure("%s: remote picture differs from the screenshot (mean %.2f, far %.4f)" % (what, mean, far))


def status_text():
    """The machine's status line as the web status document gives it to curl."""
    r = subprocess.run(["curl", "-s", "--max-time", "5", HTTP + "/json/status"], stdout=subprocess.PIPE)
    try:
        return json.loads(r.stdout or b"{}").get("StatusString", "")
    except ValueError:
        return ""


def records(path, size):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) % size:
        raise Failure("%s: %d bytes, not whole records of %d" % (path, len(data), size))
    return [data[i:i + size] for i in range(0, len(data), size)]


def event_codes(data):
    """The codes of events.log's whole records: stored at once, unlike the log, which is written out in batches."""
    try:
        with open(os.path.join(data, "events.log"), "rb") as f:
            raw = f.read()
    except OSError:
        return set()
    return {raw[i + EVENT_CODE] for i in range(0, len(raw) - EVENT_RECORD + 1, EVENT_RECORD)}


def counters(data):
    """The carriage scans so far; none before the machine first stores its counters."""
    path = os.path.join(data, "counters2.dat")
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        return struct.unpack_from("<I", f.read(), CARRIAGE_SCANS)[0]


def main():
    source, build, work = sys.argv[1:4]
    # --received: up to the job taken in by the data port, then the stop while it prints.
    received_only = "--received" in sys.argv[4:]
    data = os.path.join(work, "data")
    record = os.path.join(work, "record")
    os.makedirs(data, exist_ok=True)
    os.makedirs(record, exist_ok=True)
    # The event log on (with no pause long enough to ask for its reason) and the heads powered, as a user leaves
    # them. The inks, encoders and the carriage's printing position are those scripts/run installs. The carriage
    # prints at the operator's lowest speed limit, so that the job prints long enough to see its page change.
    subprocess.run([os.path.join(build, "sim/machines/set_parameters"), data, "Settings.EventLog.EnableLog=1",
                    "Settings.EventLog.MinimumPauseTime=30000", "Settings.Carriage.SpeedLimit=10",
                    "Status.BoardsPower=1"], check=True, stdout=subprocess.DEVNULL)
    out = open(os.path.join(work, "run.log"), "w")
    run = start_run(source, build, data, out, extra_env={"QV_SCREENSHOT": os.path.join(work, "screen.png"),
                                                         "QV_DRAVMASTER_RECORD": record})
    stalled = None
    try:
        stalled, scans = body(run, work, data, record, source, received_only)
        step("SIGTERM to scripts/run while a job waits")
        step("scripts/run ended with 0 after %.1f s, nothing left" % stop_run(run, STOP_LIMIT))
        if stalled:
            stalled.wait(10)  # its connection closed with the port
        if not received_only:
            # The counters reach "counters2.dat" every 300 s and at the end.
            after = counters(data)
            if after <= scans:
                raise Failure("carriage scans %d, before the job %d" % (after, scans))
            step("counters2.dat: carriage scans %d -> %d" % (scans, after))
    except Failure as e:
        print("FAILED:", e, flush=True)
        stop_for_report(run)
        return 1
    finally:
        kill_all(run)
        if stalled and stalled.poll() is None:
            stalled.kill()
            stalled.wait()
        out.close()
        print("--- scripts/run output ---")
        with open(os.path.join(work, "run.log"), errors="replace") as f:
            print(f.read()[-4000:])
    return 0


def body(run, work, data, record, source, received_only):
    """Everything up to the stop; returns the stalled RIP, whose job waits for its last line (None with
    received_only: the first job still prints), and the carriage scans stored before the job."""
    step("scripts/run started")
    eventually("the addresses printed", lambda: "127.0.0.1:9201" in open(os.path.join(work, "run.log")).read(), 20)
    eventually("the web server on 8080", lambda: get("/") is not None, 60)
    step("web server answers on 8080")

    def connect():
        try:
            return rpanel.RemotePanel(PANEL_PORT)
        except (OSError, EOFError, RuntimeError):
            return None
    viewer = eventually("the remote panel on 9201", connect, 60)
    step("remote panel connected: %dx%d" % viewer.size)
    eventually("\"Machine ready\" in the event log", lambda: MACHINE_READY in event_codes(data), 120)
    step("machine ready")
    # The start page offers "Initialize" when the machine waits for it; otherwise the start-up sequence runs on
    # its own.
    button = Image.open(os.path.join(source, "frameworklib/data/Skins/Default/Initialize.png")).convert("RGB")
    box = (INITIALIZE[0] - 90, INITIALIZE[1] - 30, INITIALIZE[0] + 90, INITIALIZE[1] + 30)

    def offered():
        viewer.update(0.3)
        part = viewer.picture.crop(box)
        return sum(ImageChops.difference(part, button).convert("L").histogram()[40:]) < 0.05 * 180 * 60
    eventually("the start page's \"Initialize\" or the start-up sequence",
                      lambda: offered() or status_text() == LOCAL_READY, 120)
    if status_text() != LOCAL_READY:
        matches(viewer, run, work, "start")
        viewer.press(*INITIALIZE)
        step("\"Initialize\" pressed")
    eventually("the start-up sequence done", lambda: viewer.update(0.2) >= 0 and status_text() == LOCAL_READY, 120)
    step("initialised")
    matches(viewer, run, work, "home")
    viewer.press(*REMOTE)
    pressed = [time.monotonic()]

    def remote():
        viewer.update(0.3)
        # A machine with a pressure roll asks whether to lower it: "No" (the dialog's rightmost button).
        face = viewer.picture.getpixel(DIALOG_PROBE)
        if max(abs(a - b) for a, b in zip(face, DIALOG_COLOUR)) <= 12:  # within JPEG's error
            viewer.press(*DIALOG_NO)
            viewer.update(0.5)
            pressed.append(time.monotonic())
        text = status_text()
        # The panel shows the home page a little after the web status says local mode: a press that fell on the
        # page before it is made again.
        if text == LOCAL_READY and time.monotonic() - pressed[-1] > 5:
            viewer.press(*REMOTE)
            pressed.append(time.monotonic())
        return text == REMOTE_IDLE
    try:
        eventually("remote mode", remote, 60)
    except Failure:
        viewer.picture.save(os.path.join(work, "viewer-remote.png"))
        raise
    scans = counters(data)
    step("remote mode; carriage scans so far %d" % scans)

    picture = os.path.join(work, "picture")
    rip = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "rip_job.py"),
                            str(RIP_PORT), "--name", JOB_NAME, "--width", str(WIDTH), "--rows", str(ROWS),
                            "--channels", str(COLOURS), "--picture", picture],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    eventually("the web status showing the job", lambda: status_text().startswith(JOB_RUNNING), 90)
    step("web status: %s" % status_text())
    # The page changes while the job prints: looked at first, since a small job prints in seconds.
    first = screenshot(run, work)
    def changed():
        viewer.update(0.5)
        shot = screenshot(run, work)
        return shot if ImageChops.difference(first, shot).getbbox() else None
    second = eventually("the printing page changing", changed, 60)
    step("the printing page changed between frames at %s" % (ImageChops.difference(first, second).getbbox(),))
    matches(viewer, run, work, "printing")
    output = rip.communicate(timeout=120)[0].decode()
    if rip.returncode != 0:
        raise Failure("RIP client: %s" % output)
    step("RIP: %s" % output.strip())
    if received_only:
        viewer.close()
        return None, scans
    eventually("the web status idle", lambda: status_text() == REMOTE_IDLE, 120)
    step("web status: idle")
    viewer.close()

    jobs = records(os.path.join(data, "printjobs5.dat"), PRINT_JOB_RECORD)
    last = jobs[-1]
    name = last[:128].split(b"\0")[0].decode()
    if name != JOB_NAME or last[PRINT_JOB_STATUS] != 1:
        raise Failure("last job record: %r, status %d" % (name, last[PRINT_JOB_STATUS]))
    step("printjobs5.dat: last record %s, status 1" % name)
    codes = {r[EVENT_CODE] for r in records(os.path.join(data, "events.log"), EVENT_RECORD)}
    if not {102, 103} <= codes:
        raise Failure("events.log codes %s" % sorted(codes))
    step("events.log holds 102 and 103")
    check = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "check_swathes.py"), source, record, picture, str(COLOURS)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check.returncode != 0:
        raise Failure("swathes: %s" % check.stdout.decode())
    step("the swathes rebuild into the job's picture")

    stalled = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "rip_job.py"), str(RIP_PORT), "--name", STALLED_NAME,
                                "--width", str(WIDTH), "--rows", str(ROWS), "--channels", str(COLOURS), "--hold"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    eventually("the web status showing the stalled job", lambda: status_text().startswith(JOB_RUNNING), 90)
    step("web status: %s" % status_text())
    return stalled, scans


if __name__ == "__main__":
    sys.exit(main())
