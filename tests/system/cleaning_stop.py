#!/usr/bin/env python3
"""SIGTERM to scripts/run (model 8) while a cleaning asked for on the panel waits for its pressure restore: the
cleaning has wiped and capped the heads, and its restore waits for an ink pressure that the simulated pressure unit
never reaches (a meniscus target above its sensor's reading; up to two minutes). scripts/run must end within the
stop limit with exit code 0 and no process left, every data file whole, and the log (read after the end) must show
the stop ending the restore and the cleaning, the heads capped at rest, and no machine thread kept or let go after
its limit.

usage: cleaning_stop.py SOURCE_DIR BUILD_DIR WORK_DIR
The cleaning is asked for on the remote panel: the local mode page's cleaning key, the cleaning page's "Soft
cleaning", "Yes" to "Clean all colors?". Its way is followed in the log, which the controller writes out at least
once a minute: the panel command's start, then the return move's capping (the carriage height's move that closes
it) done, after which only the restore is left, which lasts up to two minutes after it.
Runs in a network of its own (the ports of the host's 127.0.0.1 are those of scripts/run).
Prints one line per step with the seconds since the start; exits non-zero at the first failure.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import (DONE_LIMIT, READY_LIMIT, Failure, alive, check_log, end_run, eventually,  # noqa: E402
                     log_text, report_failure, start_run, step)

import rpanel  # noqa: E402
from acceptance import LOCAL_READY, MACHINE_READY, PANEL_PORT, event_codes, screenshot, status_text  # noqa: E402
from kill_campaign import stopped_whole  # noqa: E402
from operator_work import DIALOG_COLOUR, DIALOG_PROBES, DROP_BLUE, SOFT_FACE, SOFT_FACES, near  # noqa: E402

MODEL = "-re3"
# Seconds from SIGTERM to the end of scripts/run: the machine's stop limit (10 s) and the rest of the exit, far below
# what is left of the restore's two minutes when the stop comes.
STOP_LIMIT = 20
# The log is written out at least once a minute: the cleaning's start, and its return move (some 30 s after it),
# are seen within these limits from the press, well before the restore after the return move gives up (two minutes).
START_LIMIT, RETURN_LIMIT = 75, 115
# The local mode page's cleaning key (column 7, row 4.5), the cleaning page's "Soft cleaning" (1.5, 1.5; 2 by
# 1.25) and the question box's "Yes".
CLEANING_KEY, SOFT_CLEANING, YES = (750, 300), (250, 127), (478, 511)
# What tells the panel's pages apart on its own screen (besides the cleaning key's blue drop, the "Soft cleaning"
# key's face and the question box's face): the green of the question box's question mark. A press is seen taken
# when the page it leads to is shown.
QUESTION_MARK, QUESTION_GREEN = (105, 246), (0, 130, 0)
# The panel's own screenshot is drawn exactly: colours are matched closely.
TOLERANCE = 12
# A loaded machine may draw late or drop a viewer that fell behind: a press not seen taken is tried again.
SEEN_LIMIT, PRESS_AGAIN = 60, 15
# The meniscus target lies above anything the simulated pressure unit's sensor reads, so that the restore waits for
# a pressure that never comes. The pressure unit reports its regulation out of reach (error 61) some 40 s after the
# regulation starts; the restore waits on all the same, and the stop ends it alike before or after that.
SETTINGS = ["Settings.EventLog.EnableLog=1", "Status.BoardsPower=1", "InkSupply.OnIdleCleaning.Enable=0",
            "InkSupply.Spitting.OnIdleEnable=0", "InkSupply.Cleaning.SoftCleaningTime=3",
            "InkSupply.Cleaning.CarriageShake=0", "InkSupply.Color1.TargetMeniscus=200"] + \
           ["InkSupply.Color%d.DisableInkLoading=0" % c for c in range(1, 5)]
# The cleaning's start on the panel's command thread, then its return move: the carriage at its capping position,
# the capping closed by the carriage height's move.
STARTED = "Start async execution ID:130"
RETURNED = [STARTED, "Executing CMD_X_POSITION", "Executing CMD_SET_CAPPING", "Wait pending CMD_Z_POSITION = DONE"]
# What the log must hold, in this order, once scripts/run has ended.
SEQUENCE = [STARTED, "Restore pressure: stopped, the machine's stop ended the cleaning",
            "Heads cleaning (Soft) failed: the machine's stop ended it", "Heads capped at rest", "Application exit"]
NEVER = ["thread did not end in time", "Machine units kept", "still uses the machine", "Heads left uncapped",
         "Boot still running", "Boot thread still running"]


def logged_in_turn(data, texts):
    """True once the log holds the texts in that order."""
    log, at = log_text(data), 0
    for text in texts:
        at = log.find(text, at)
        if at < 0:
            return False
    return True


def local_mode_page(picture):
    return near(picture, CLEANING_KEY, DROP_BLUE, TOLERANCE)


def cleaning_page(picture):
    return not local_mode_page(picture) and any(near(picture, SOFT_FACE, face, TOLERANCE) for face in SOFT_FACES)


def question(picture):
    face = all(near(picture, p, DIALOG_COLOUR, TOLERANCE) for p in DIALOG_PROBES)
    return face and near(picture, QUESTION_MARK, QUESTION_GREEN, TOLERANCE)


def press_seen(run, work, point, shown, what):
    """Presses point on the remote panel until the panel's own screen shows what the press leads to; a viewer
    the panel dropped, or a press it did not take, is tried again after a while."""
    end = time.monotonic() + SEEN_LIMIT
    while time.monotonic() < end:
        try:
            viewer = rpanel.RemotePanel(PANEL_PORT)
            try:
                viewer.press(*point)
                viewer.update(0.2)
            finally:
                # A viewer that reads no more would hold the panel's pictures up: it goes.
                viewer.close()
        except (OSError, EOFError) as e:
            step("the remote panel did not take the press (%s)" % e)
        again = time.monotonic() + PRESS_AGAIN
        while time.monotonic() < min(again, end):
            if shown(screenshot(run, work)):
                step("pressed %s" % what)
                return
            time.sleep(0.2)
    raise Failure("within %d s: the panel took the press of %s" % (SEEN_LIMIT, what))


def main():
    source, build, work = sys.argv[1:4]
    data = os.path.join(work, "data")
    os.makedirs(data, exist_ok=True)
    subprocess.run([os.path.join(build, "sim/machines/set_parameters"), data] + SETTINGS, check=True,
                   stdout=subprocess.DEVNULL)
    out = open(os.path.join(work, "run.log"), "w")
    started = time.monotonic()
    run = start_run(source, build, data, out, model=MODEL,
                    extra_env={"QV_SCREENSHOT": os.path.join(work, "screen.png")})
    try:
        step("scripts/run --model=%s started" % MODEL)
        eventually("\"Machine ready\" in the event log",
                   alive(run, lambda: MACHINE_READY in event_codes(data)), READY_LIMIT, 0.1)
        eventually("the start-up sequence done", alive(run, lambda: status_text() == LOCAL_READY), DONE_LIMIT,
                   0.2)
        step("start-up sequence done, local mode")
        # The panel shows the local mode page a little after the start-up sequence has ended.
        eventually("the local mode page on the panel", alive(run, lambda: local_mode_page(screenshot(run, work))),
                   SEEN_LIMIT, 0.2)
        for what, point, shown in (("the cleaning key", CLEANING_KEY, cleaning_page),
                                   ("\"Soft cleaning\"", SOFT_CLEANING, question),
                                   ("\"Yes\" to \"Clean all colors?\"", YES, lambda p: not question(p))):
            press_seen(run, work, point, shown, what)
        pressed = time.monotonic()
        eventually("the panel's cleaning started", alive(run, lambda: logged_in_turn(data, [STARTED])), START_LIMIT,
                   0.2)
        eventually("the cleaning's return move capped the heads", alive(run, lambda: logged_in_turn(data, RETURNED)),
                   RETURN_LIMIT - (time.monotonic() - pressed), 0.2)
        step("the cleaning waits for its pressure restore")
        stopped = stopped_whole(run, data, STOP_LIMIT)
        check_log(log_text(data), SEQUENCE, NEVER)
        step("the log shows the stop ended the restore and the cleaning, the heads capped, no thread kept")
        print("panel cleaning: stopped in %.1f s, %.1f s in all" % (stopped, time.monotonic() - started), flush=True)
    except Failure as e:
        report_failure(run, data, e)
        return 1
    finally:
        end_run(run, out, os.path.join(work, "run.log"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
