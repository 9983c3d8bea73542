#!/usr/bin/env python3
"""The keys that move the carriage, on one model as scripts/run starts it, pressed on the remote panel as an
operator does after the start-up sequence: the home page's left arrow takes the capped carriage to its printing
position; then each X arrow held 2 s jogs the carriage and its release stops it, on the home page and on the
diagnostics page. Judged by the simulated X drive itself (QV_SIM_TRACE_MOVES: where the moving drive is, and where
its move ended), its position read twice apart while the key is held and twice after the release; no error is
raised meanwhile (events.log holds no error event).

usage: carriage_keys.py SOURCE_DIR BUILD_DIR WORK_DIR MODEL_OPTION
With QV_DEVICES_FROM naming a folder where a start of the same model left its simulated drives' saved dictionaries,
the run starts with drives configured. Runs in a network of its own. Prints one line per step with the seconds
since the start; exits non-zero at the first failure.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import Failure, alive, end_run, eventually, start_run, step, stop_run, take_devices  # noqa: E402
from operator_work import CLEANING, DROP_BLUE, ERROR_EVENT, STOP_LIMIT, Operator, events, report  # noqa: E402

# The carriage's drive is the Lexium at node 11 on every model that runs here (no other drive has that node).
X_DRIVE = re.compile(r"^LXM32 drive node 11: (moving|move ended) at (-?\d+)$", re.M)
# The jog bar of the home page (its arrows at columns 3.5 and 5.5, row 4.5) and of the diagnostics page (0.75
# cells wide from column 5.5, row 7.75), and the home page's key to the diagnostics page.
HOME_LEFT, HOME_RIGHT = (400, 300), (600, 300)
DIAG_LEFT, DIAG_RIGHT = (587, 492), (733, 492)
DIAGNOSTICS = (50, 360)
# The diagnostics page's "Exit" (locked below the service level) tells that page from the others.
DIAG_EXIT, DIAG_EXIT_FACE = (733, 572), (201, 201, 201)
# The operator's settings: the event log on, no idle duty of the machine's own.
SETTINGS = ["Settings.EventLog.EnableLog=1", "InkSupply.OnIdleCleaning.Enable=0", "InkSupply.Spitting.OnIdleEnable=0"]
HOLD = 2.0


class Carriage:
    """The simulated X drive as its trace tells it."""

    def __init__(self, operator):
        self.operator = operator

    def lines(self):
        return X_DRIVE.findall(self.operator.log())

    def position(self):
        """Where the drive last said it was; None before it said anything."""
        found = self.lines()
        return int(found[-1][1]) if found else None

    def ended(self, after):
        """The move ended after the first `after` lines and the drive has said nothing since."""
        found = self.lines()
        return len(found) > after and found[-1][0] == "move ended"


def hold(operator, carriage, point, name, direction):
    """The key held 2 s: the carriage moves its way (read twice apart) and stands after the release (read twice
    apart)."""
    before = carriage.position()
    traced = len(carriage.lines())
    operator.viewer.down(*point)
    operator.update(HOLD / 2)
    early = carriage.position()
    operator.update(HOLD / 2)
    late = carriage.position()
    # Still moving when the key is let go: its end is the release's, not the axis' limit's.
    running = not carriage.ended(traced)
    operator.viewer.up(*point)
    step("%s held %.0f s: the drive at %s, %s, %s" % (name, HOLD, before, early, late))
    if None in (before, early, late) or not (direction * (early - before) > 0 and direction * (late - early) > 0):
        raise Failure("%s held: the carriage did not move its way (%s, %s, %s)" % (name, before, early, late))
    if not running:
        raise Failure("%s held: the carriage stopped before the key was let go, at %s" % (name, late))
    eventually("the carriage's stop after %s's release" % name,
               alive(operator.run, lambda: operator.update(0.2) >= 0 and carriage.ended(traced)), 10)
    stopped = carriage.position()
    operator.update(1.0)
    if carriage.position() != stopped or not carriage.ended(traced):
        raise Failure("%s released: the carriage still moves (%s, then %s)" % (name, stopped, carriage.position()))
    step("%s released: the carriage stands at %d" % (name, stopped))


def main():
    source, build, work, model = sys.argv[1:5]
    data = os.path.join(work, "data")
    os.makedirs(data, exist_ok=True)
    devices = take_devices(os.environ.get("QV_DEVICES_FROM", ""), data)
    subprocess.run([os.path.join(build, "sim/machines/set_parameters"), data] + SETTINGS, check=True,
                   stdout=subprocess.DEVNULL)
    out = open(os.path.join(work, "run.log"), "w")
    run = start_run(source, build, data, out, model=model, extra_env={"QV_SIM_TRACE_MOVES": "1"})
    operator = None
    try:
        step("scripts/run --model=%s started%s" % (model, ", drives configured before" if devices else ""))
        operator = Operator(run, work, data, source)
        carriage = Carriage(operator)
        operator.start_up()
        eventually("the home page", alive(run, lambda: operator.update(0.2) >= 0 and
                                          operator.looks(CLEANING, DROP_BLUE)), 60, 0.0)
        errors = len([e for e in events(data) if e[0] == ERROR_EVENT])
        capped = carriage.position()
        traced = len(carriage.lines())
        # From the capping the left arrow takes the carriage to its printing position.
        operator.press(HOME_LEFT, "the home page's left arrow")
        eventually("the carriage at its printing position",
                   alive(run, lambda: operator.update(0.2) >= 0 and carriage.ended(traced) and
                         carriage.position() != capped), 60)
        operator.update(1.0)
        step("the carriage left the capping: from %s to %d" % (capped, carriage.position()))
        hold(operator, carriage, HOME_LEFT, "the home page's left arrow", 1)
        hold(operator, carriage, HOME_RIGHT, "the home page's right arrow", -1)
        pressed = []

        def diagnostics():
            if not pressed or time.monotonic() - pressed[-1] > 5:
                operator.press(DIAGNOSTICS, "the diagnostics page's key")
                pressed.append(time.monotonic())
            operator.update(0.3)
            return operator.looks(DIAG_EXIT, DIAG_EXIT_FACE, 12)
        eventually("the diagnostics page", alive(run, diagnostics), 60, 0.0)
        hold(operator, carriage, DIAG_LEFT, "the diagnostics page's left arrow", 1)
        hold(operator, carriage, DIAG_RIGHT, "the diagnostics page's right arrow", -1)
        raised = [notes for code, notes in events(data) if code == ERROR_EVENT][errors:]
        if raised:
            raise Failure("errors raised while the keys moved the carriage: %s" % raised)
        step("no error raised")
        step("SIGTERM: ended with 0 after %.1f s, nothing left" % stop_run(run, STOP_LIMIT))
    except (Failure, OSError, EOFError) as e:
        report(operator, run, data, work, e)
        return 1
    finally:
        end_run(run, out, os.path.join(work, "run.log"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
