#!/usr/bin/env python3
"""One model started as scripts/run starts it, worked by an operator from the remote panel and a RIP: a manual
cleaning of two selected colours on the cleaning page, then remote mode, a RIP job that is paused from the panel
and resumed, and printed to its end. One start serves every step. Judged from outside: what reached the simulated
devices (the carriage board's valve outputs, the printhead-controller simulators' swathes), the event log
("events.log") and the job record, the web status and the panel's picture.

usage: operator_work.py SOURCE_DIR BUILD_DIR WORK_DIR MODEL_OPTION [STEPS]
STEPS: a comma-separated choice of "cleaning" and "print" (default both, in that order).
  cleaning: colours 1 and 3 selected on the cleaning page and the soft cleaning pressed: it ends without an error
            event, its event names "Inks: 1, 3", and the purge and the pressure restore set the ink valves of
            those two colours alone (the carriage board's outputs as its simulator traces them,
            QV_SIM_TRACE_OUTPUTS).
  print:    remote mode, a job from the RIP with the passes of the model's print modes, paused from the panel
            once a part has printed and resumed: the panel shows the remote-mode page again within a second of the
            press (models 10, 11 and 14 measured their rolls' diameters at the job's start, the resume measures
            nothing), the job prints to its end, is stored as printed, and the printhead controllers receive its picture whole (a multi-pass
            job: its drops).
Runs in a network of its own (the ports of the host's 127.0.0.1 are those of scripts/run). With QV_DEVICES_FROM
naming a folder where a start of the same model left its simulated drives' saved dictionaries (model_start.py,
QV_KEEP_DEVICES), the run starts with drives configured. Prints one line per step with the seconds since the start;
exits non-zero at the first failure.
"""
import os
import re
import subprocess
import sys
import time

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpanel  # noqa: E402
from machine import (DONE_LIMIT, READY_LIMIT, Failure, alive, end_run, eventually, report_failure,  # noqa: E402
                     start_run, step, stop_run, take_devices)

from acceptance import (EVENT_RECORD, JOB_RUNNING, LOCAL_READY, MACHINE_READY, PANEL_PORT,  # noqa: E402
                        PRINT_JOB_RECORD, PRINT_JOB_STATUS, REMOTE_IDLE, RIP_PORT, event_codes, records, screenshot,
                        status_text)

HERE = os.path.dirname(os.path.abspath(__file__))
STOP_LIMIT = 60
# The panel's grid: 100 by 60 pixels a cell.
INITIALIZE = (190, 330)  # the start page's "Initialize" (column 1, row 5)
CLEANING = (750, 300)  # the home page's "ID_CLEANING" (column 7, row 4.5)
PAUSE, PLAY = (50, 30), (150, 30)  # "ID_LOCAL" and "ID_REMOTE" of the home and the remote-mode page
BACK = (50, 570)  # the cleaning page's "ID_BACK_FROM_CLEANING" (column 0, row 9)
SOFT_CLEANING = (250, 127)  # "ID_HEAD_CLEANING_SOFT" (columns 1.5 to 3.5, rows 1.5 to 2.75)


def near(picture, point, colour, tolerance):
    """The picture has about the colour at the point."""
    return max(abs(a - b) for a, b in zip(picture.getpixel(point), colour)) <= tolerance


def colour_key(c):
    """Colour c's selection on the cleaning page (0.75 cells wide from column 1.5, row 0.5)."""
    return (int(150 + 75 * c + 37), 52)


# A question box's face (three points of it) and its "No".
DIALOG_PROBES, DIALOG_COLOUR, DIALOG_NO = ((60, 80), (740, 80), (400, 390)), (236, 255, 228), (651, 511)
# What tells the two pages of the cleaning apart: the local mode page's cleaning key shows a blue drop, and the
# cleaning page's "Soft cleaning" key its face (released or lit) near its top left corner.
DROP_BLUE, SOFT_FACE, SOFT_FACES = (0, 120, 220), (165, 105), ((240, 240, 240), (120, 160, 220))
# The lamp of a button that is on (its top left corner): green on "ID_REMOTE" in remote mode, grey otherwise.
PLAY_LAMP, LAMP_ON = (113, 11), (39, 233, 40)
CLEANED = (0, 2)  # the colours the operator selects (1 and 3 to the operator)
CLEANING_EVENT, ERROR_EVENT = 140, 200  # the soft cleaning's event, and an error's
NOTES = 51
# The job: enough carriage scans to pause it while it prints. Its passes: the heads' nozzle group of the model's
# print modes (each mode's passes times the group), by the model option.
COLOURS, WIDTH, ROWS = 4, 96, 6000
PASSES = {"-re3": 4, "-va4_16": 2, "-va4evo17": 2, "-va3vaz": 2}
# How soon after the operator's last press (the resume, or "No" to a question it asked) the panel shows the resumed
# job: at once (well under a second; the limit leaves room for a loaded machine, far below the half minute and more
# of a belt move at no speed, and below the 15 s and more of a roll diameter measure, which models 10, 11 and 14
# run on the panel's thread while a diameter is unknown: the job's start found them).
RESUME_LIMIT = 5.0
# A multi-pass job's swathes hold its picture's drops spread over the passes; the rows the nozzle groups'
# interleave leaves at the job's ends keep a few back.
DROPS_TOLERANCE = 0.005
# The operator's settings: the event log on with no pause long enough to ask for its reason, the heads powered, the
# carriage at the operator's lowest speed limit (the job prints long enough to be paused), a short soft cleaning
# without shaking (a few seconds of purge and wiping delay), no idle duty of its own, and the four colours that the
# installation gives an ink taking ink, so that they can be selected and cleaned.
SETTINGS = ["Settings.EventLog.EnableLog=1", "Settings.EventLog.MinimumPauseTime=30000", "Status.BoardsPower=1",
            "Settings.Carriage.SpeedLimit=10", "InkSupply.Cleaning.SoftCleaningTime=3",
            "InkSupply.Cleaning.CarriageShake=0", "InkSupply.Cleaning.WipingDelay3=2",
            "InkSupply.OnIdleCleaning.Enable=0", "InkSupply.Spitting.OnIdleEnable=0"] + \
           ["InkSupply.Color%d.DisableInkLoading=0" % c for c in range(1, COLOURS + 1)]
# The carriage board's output word as its simulator traces it: bits 0 to 3 the ink inlet valves of colours 1 to 4.
OUTPUTS = re.compile(r"^VZB183 node (\d+): outputs 0x([0-9a-f]{4})$", re.M)


def printed(status):
    """The share of the job printed as the web status line gives it while printing ("Printing... (20 %, ..."), -1
    otherwise."""
    found = re.match(r"Printing\.\.\. \((\d+) %", status)
    return int(found.group(1)) if found else -1


def drops(source, record, picture):
    """Per channel (board c + 1 of controller 1): the picture's pixels to print and the drops of every swathe
    the printhead-controller simulators received."""
    out = os.path.join(picture, "swathes")
    subprocess.run([sys.executable, os.path.join(source, "sim/dravmaster/swathes_to_png.py"), record, "--out", out],
                   check=True, stdout=subprocess.DEVNULL)
    counts = []
    for c in range(COLOURS):
        with open(os.path.join(picture, "picture%d.txt" % c)) as f:
            want = sum(ch not in "0\n" for ch in f.read())
        got = 0
        for name in os.listdir(out):
            if name.startswith("QVHC1-B%d-S" % (c + 1)):
                histogram = Image.open(os.path.join(out, name)).convert("L").histogram()
                got += sum(histogram) - histogram[255]
        counts.append((want, got))
    return counts


def report(operator, run, data, work, failure):
    """The failure reported as report_failure does, with the panel's picture as the operator last saw it."""
    if operator and operator.viewer:
        operator.viewer.picture.save(os.path.join(work, "viewer-failed.png"))
    report_failure(run, data, failure)


def events(data):
    """events.log's whole records as (code, notes)."""
    try:
        with open(os.path.join(data, "events.log"), "rb") as f:
            raw = f.read()
    except OSError:
        return []
    out = []
    for i in range(0, len(raw) - EVENT_RECORD + 1, EVENT_RECORD):
        record = raw[i:i + EVENT_RECORD]
        out.append((record[12], record[NOTES:].split(b"\0")[0].decode("latin-1")))
    return out


class Operator:
    def __init__(self, run, work, data, source):
        self.run, self.work, self.data, self.source = run, work, data, source
        self.viewer = None
        self.last_status = None
        self.answered = False  # the question box in the picture was answered
        self.pressed_at = 0.0  # when the operator last pressed

    def status(self):
        """The web status line; each change is told."""
        text = status_text()
        if text != self.last_status:
            step("web status: \"%s\"" % text)
            self.last_status = text
        return text

    def log(self):
        with open(os.path.join(self.work, "run.log"), errors="replace") as f:
            return f.read()

    def connect(self):
        def attempt():
            try:
                return rpanel.RemotePanel(PANEL_PORT)
            except (OSError, EOFError, RuntimeError):
                return None
        self.viewer = eventually("the remote panel", alive(self.run, attempt), 60)

    def update(self, seconds):
        """The panel's picture brought up to date for seconds; a viewer the panel dropped (one that fell behind
        its frames on a loaded machine) connects again, as an operator's would."""
        try:
            return self.viewer.update(seconds)
        except (OSError, EOFError) as e:
            step("the remote panel connection ended (%s): connecting again" % e)
            self.connect()
            return 0

    def press(self, point, what):
        try:
            self.viewer.press(*point)
        except OSError as e:
            step("the remote panel connection ended (%s): connecting again" % e)
            self.connect()
            self.viewer.press(*point)
        self.pressed_at = time.monotonic()
        step("pressed %s" % what)

    def looks(self, point, colour, tolerance=24, picture=None):
        """The viewer's picture (or the picture given) has about the colour at the point."""
        return near(picture or self.viewer.picture, point, colour, tolerance)

    def answer_no(self, picture=None):
        """A question box on the panel (in the viewer's picture, or the picture given) answered "No" (a machine
        with a pressure roll asks to lower it), once: the box stays in the picture until the panel draws again."""
        shown = all(self.looks(p, DIALOG_COLOUR, 12, picture) for p in DIALOG_PROBES)
        if shown and not self.answered:
            self.press(DIALOG_NO, "No")
        self.answered = shown

    def start_up(self):
        eventually("\"Machine ready\" in the event log",
                   alive(self.run, lambda: MACHINE_READY in event_codes(self.data)), READY_LIMIT, 0.1)
        step("machine ready")
        self.connect()
        button = Image.open(os.path.join(self.source, "frameworklib/data/Skins/Default/Initialize.png")).convert("RGB")
        box = (INITIALIZE[0] - 90, INITIALIZE[1] - 30, INITIALIZE[0] + 90, INITIALIZE[1] + 30)

        def offered():
            self.update(0.3)
            part = self.viewer.picture.crop(box)
            return sum(ImageChops.difference(part, button).convert("L").histogram()[40:]) < 0.05 * 180 * 60
        eventually("the start page's \"Initialize\" or the start-up sequence",
                   alive(self.run, lambda: offered() or status_text() == LOCAL_READY), DONE_LIMIT)
        if status_text() != LOCAL_READY:
            self.press(INITIALIZE, "\"Initialize\"")
        eventually("the start-up sequence done",
                   alive(self.run, lambda: self.update(0.2) >= 0 and status_text() == LOCAL_READY), DONE_LIMIT)
        step("start-up sequence done, local mode")

    def cleaning(self):
        before = len(events(self.data))
        traced = len(OUTPUTS.findall(self.log()))
        # The panel shows the local mode page a little after the web status says local mode; the cleaning key is
        # pressed again while the cleaning page is not shown.
        eventually("the local mode page", alive(self.run, lambda: self.update(0.2) >= 0 and
                                                self.looks(CLEANING, DROP_BLUE)), 60, 0.0)
        pressed = []

        def cleaning_page():
            if not pressed or time.monotonic() - pressed[-1] > 5:
                self.press(CLEANING, "the cleaning page's button")
                pressed.append(time.monotonic())
            self.update(0.3)
            return not self.looks(CLEANING, DROP_BLUE) and any(self.looks(SOFT_FACE, f) for f in SOFT_FACES)
        eventually("the cleaning page", alive(self.run, cleaning_page), 60, 0.0)
        self.update(0.5)
        for c in CLEANED:
            self.press(colour_key(c), "colour %d" % (c + 1))
            self.update(0.3)
        self.press(SOFT_CLEANING, "the soft cleaning")

        def ended():
            self.update(0.2)
            return [e for e in events(self.data)[before:] if e[0] in (CLEANING_EVENT, ERROR_EVENT)]
        found = eventually("the cleaning's end in the event log", alive(self.run, ended), 120)
        errors = [notes for code, notes in events(self.data)[before:] if code == ERROR_EVENT]
        if errors:
            raise Failure("error events during the cleaning: %s" % errors)
        notes = [notes for code, notes in found if code == CLEANING_EVENT]
        want = "Inks: " + ", ".join(str(c + 1) for c in CLEANED)
        if notes != [want]:
            raise Failure("the cleaning's event: %s, not \"%s\"" % (notes, want))
        step("the cleaning ended, its event names \"%s\", no error event" % want)
        # The inlets of colours 1 to 4 are bits 0 to 3 of the carriage board's outputs; a machine with two carriages
        # also has the second board trace its own, mirrored into bits 8 to 11, which are left aside here. Only the
        # cleaning sets the inlets of the selected colours alone: the purge opens them (all at once, or one after
        # the other in cleaning order, each shut again after its turn), the pressure restore shuts them, and only
        # once the purge is over and their columns are wiped do the others change (all shut, then opened again).
        # The inlets the cleaning found may be all shut or all open: a pressure unit opens them once its vacuum is
        # up after the start, which may come before the cleaning or during its first moves. So what is judged is
        # the inlets changed from that rest state, word by word, up to the first word that changes another colour's.
        words = [int(w, 16) for _, w in OUTPUTS.findall(self.log())]
        low = [w & 0xF for w in words[:traced] if not w & 0xFF00]
        rest = low[-1] if low else 0  # the simulator traces a change from all shut
        inlets = [w & 0xF for w in words[traced:] if not w & 0xFF00]
        while inlets and inlets[0] in (0, 0xF):
            rest = inlets.pop(0)
        selected = sum(1 << c for c in CLEANED)
        changed = 0
        for w in inlets:
            if (w ^ rest) & ~selected:
                break
            changed |= w ^ rest
        if changed != selected:
            raise Failure("the carriage board's inlets during the cleaning, from 0x%04x: %s" %
                          (rest, ["0x%04x" % w for w in words[traced:]]))
        step("the cleaning set the ink inlets of colours %s alone" % ", ".join(str(c + 1) for c in CLEANED))
        self.update(1.0)
        self.press(BACK, "back")
        self.update(1.0)

    def remote(self):
        """Remote mode from the home page's play key; pressed again while the page that takes it is not shown yet
        (the start page gives way to the home page once the start-up sequence is done)."""
        pressed = []

        def remote():
            if not pressed or time.monotonic() - pressed[-1] > 5:
                self.answered = False
                self.press(PLAY, "remote mode")
                pressed.append(time.monotonic())
            self.update(0.3)
            self.answer_no()
            return self.status() == REMOTE_IDLE
        eventually("remote mode", alive(self.run, remote), 60, 0.0)
        step("remote mode")

    def print_job(self, record, passes):
        self.remote()
        picture = os.path.join(self.work, "picture")
        rip = subprocess.Popen([sys.executable, os.path.join(HERE, "rip_job.py"), str(RIP_PORT), "--name",
                                "operator.prn", "--width", str(WIDTH), "--rows", str(ROWS), "--channels",
                                str(COLOURS), "--passes", str(passes), "--picture", picture], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        try:
            # Paused once it has printed a part: the belt has fed the media since its start.
            eventually("the job printing", alive(self.run, lambda: self.update(0.2) >= 0 and
                                                 printed(self.status()) >= 20), 180)
            step("the job prints")
            self.press(PAUSE, "pause")
            eventually("local mode", alive(self.run, lambda: self.update(0.2) >= 0 and
                                           not self.looks(PLAY_LAMP, LAMP_ON, 40)
                                           and not self.status().startswith(JOB_RUNNING)), 60)
            step("paused: %s" % status_text())
            # The operator resumes once the paused machine is at rest: its rolls back under its keys.
            self.update(5.0)
            # The panel answers the resume with the remote-mode page (its play key lit) once the machine is back
            # in remote mode, after a question it may ask: both seen on the panel's own screen, which a remote
            # viewer may show late (the part of it that a question box dimmed waits for the page's next change).
            pressed = time.monotonic()
            self.answered = False
            self.press(PLAY, "resume")

            def answered():
                self.update(0.02)
                shot = screenshot(self.run, self.work)
                self.answer_no(shot)
                return self.looks(PLAY_LAMP, LAMP_ON, 40, shot)
            eventually("the remote-mode page", alive(self.run, answered), 120, 0.0)
            answer = time.monotonic() - self.pressed_at
            if answer > RESUME_LIMIT:
                raise Failure("the panel answered the resume after %.1f s of the last press" % answer)
            step("resumed: the panel showed remote mode %.2f s after the last press (%.2f s after the resume)" %
                 (answer, time.monotonic() - pressed))
            eventually("the job printing again", alive(self.run, lambda: self.update(0.2) >= 0 and
                                                       self.status().startswith(JOB_RUNNING)), 60)
            output = rip.communicate(timeout=180)[0].decode()
            if rip.returncode != 0:
                raise Failure("RIP client: %s" % output)
            eventually("the job printed", alive(self.run, lambda: self.update(0.2) >= 0 and
                                                self.status() == REMOTE_IDLE), 240)
        finally:
            if rip.poll() is None:
                rip.kill()
                rip.wait()
        last = records(os.path.join(self.data, "printjobs5.dat"), PRINT_JOB_RECORD)[-1]
        if last[:128].split(b"\0")[0] != b"operator.prn" or last[PRINT_JOB_STATUS] != 1:
            raise Failure("last job record: %r, status %d" % (last[:32], last[PRINT_JOB_STATUS]))
        step("printjobs5.dat: the job printed")
        if passes == 1:
            check = subprocess.run([sys.executable, os.path.join(HERE, "check_swathes.py"), self.source, record,
                                    picture, str(COLOURS)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if check.returncode != 0:
                raise Failure("swathes: %s" % check.stdout.decode())
            step("the swathes rebuild into the job's picture")
        else:
            for c, (want, got) in enumerate(drops(self.source, record, picture)):
                if abs(got - want) > DROPS_TOLERANCE * want:
                    raise Failure("channel %d: %d drops in the swathes, %d pixels in the picture" % (c, got, want))
            step("the swathes of %d passes hold the job's drops" % passes)


def main():
    source, build, work, model = sys.argv[1:5]
    steps = sys.argv[5].split(",") if len(sys.argv) > 5 else ["cleaning", "print"]
    data = os.path.join(work, "data")
    record = os.path.join(work, "record")
    os.makedirs(data, exist_ok=True)
    os.makedirs(record, exist_ok=True)
    devices = take_devices(os.environ.get("QV_DEVICES_FROM", ""), data)
    out = open(os.path.join(work, "run.log"), "w")
    started = time.monotonic()
    # The operator's settings; the run's own start script writes the machine's wiring and installation beside them.
    subprocess.run([os.path.join(build, "sim/machines/set_parameters"), data] + SETTINGS, check=True,
                   stdout=subprocess.DEVNULL)
    operator = None
    run = start_run(source, build, data, out, model=model,
                    extra_env={"QV_DRAVMASTER_RECORD": record, "QV_SIM_TRACE_OUTPUTS": "1",
                               "QV_SCREENSHOT": os.path.join(work, "screen.png")})
    try:
        step("scripts/run --model=%s started%s" % (model, ", drives configured before" if devices else ""))
        operator = Operator(run, work, data, source)
        operator.start_up()
        if "cleaning" in steps:
            operator.cleaning()
        if "print" in steps:
            operator.print_job(record, PASSES.get(model, 1))
        step("SIGTERM: ended with 0 after %.1f s, nothing left" % stop_run(run, STOP_LIMIT))
        print("%s: %s in %.1f s" % (model, ", ".join(steps), time.monotonic() - started), flush=True)
    except (Failure, OSError, EOFError) as e:
        report(operator, run, data, work, e)
        return 1
    finally:
        end_run(run, out, os.path.join(work, "run.log"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
