#!/usr/bin/env python3
"""One model of the model table started as scripts/run starts it (its simulated devices, a fresh data folder):
"Machine ready" in the event log, the start-up sequence done on its own (the web status in local mode, the start
page given way to the home page), then SIGTERM ends the run with exit code 0 and no process left. The log, written
out at the end, must show the sequence's Z and X homing and the capping closed after the park, its end, and no
parameter read before it was declared or declared twice.

usage: model_start.py SOURCE_DIR BUILD_DIR WORK_DIR MODEL_OPTION
Runs in a network of its own (the ports of the host's 127.0.0.1 are those of scripts/run). With QV_KEEP_DEVICES set
to a folder, a run that passed leaves its simulated drives' saved dictionaries there (machine.keep_devices), for
another test to start with the drives this start configured.
Prints one line per step with the seconds since the start; exits non-zero at the first failure.
"""
import os
import shutil
import sys
import time

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import (DONE_LIMIT, READY_LIMIT, Failure, alive, check_log, end_run, eventually,  # noqa: E402
                     keep_devices, log_text, report_failure, start_run, step, stop_run)

from acceptance import LOCAL_READY, MACHINE_READY, event_codes, screenshot, status_text  # noqa: E402

STOP_LIMIT = 60
# The top left corner of the start page's "Maintenance" plate (column 6, row 1); the home page has none there.
MAINTENANCE = (598, 64)
# What the log must hold, in this order: the sequence homes Z, then X, parks and closes the capping.
SEQUENCE = ["Machine ready", "Executing CMD_Z_HOME", "Executing CMD_X_HOME", "Executing CMD_X_POSITION",
            "Executing CMD_SET_CAPPING", "Start-up sequence done"]
NEVER = ["Start-up sequence failed", "read but not declared", "declared again"]


def shows_maintenance(shot, source):
    plate = Image.open(os.path.join(source, "frameworklib/data/Skins/Default/Maintenance.png")).convert("RGB")
    box = MAINTENANCE + (MAINTENANCE[0] + plate.size[0], MAINTENANCE[1] + plate.size[1])
    far = ImageChops.difference(shot.crop(box), plate).convert("L").histogram()[40:]
    return sum(far) < 0.05 * plate.size[0] * plate.size[1]


def main():
    source, build, work, model = sys.argv[1:5]
    data = os.path.join(work, "data")
    os.makedirs(data, exist_ok=True)
    kept = os.environ.get("QV_KEEP_DEVICES")
    if kept:
        shutil.rmtree(kept, ignore_errors=True)
    out = open(os.path.join(work, "run.log"), "w")
    started = time.monotonic()
    run = start_run(source, build, data, out, model=model,
                    extra_env={"QV_SCREENSHOT": os.path.join(work, "screen.png")})
    try:
        step("scripts/run --model=%s started" % model)
        eventually("\"Machine ready\" in the event log",
                   alive(run, lambda: MACHINE_READY in event_codes(data)), READY_LIMIT, 0.1)
        ready = time.monotonic() - started
        step("machine ready")
        start_page = []

        def sequence_done():
            if not start_page and shows_maintenance(screenshot(run, work), source):
                start_page.append(time.monotonic() - started)
            return status_text() == LOCAL_READY
        eventually("the start-up sequence done", alive(run, sequence_done), DONE_LIMIT, 0.2)
        done = time.monotonic() - started
        step("start-up sequence done")
        if not start_page:
            raise Failure("the start page was not seen while the start-up sequence ran")
        eventually("the home page", alive(run, lambda: not shows_maintenance(screenshot(run, work), source)), 20,
                   0.5)
        step("the home page shown")
        step("SIGTERM: ended with 0 after %.1f s, nothing left" % stop_run(run, STOP_LIMIT))
        check_log(log_text(data), SEQUENCE, NEVER)
        step("the log shows Z and X homed, the carriage parked and capped, every parameter declared once")
        print("%s: ready %.1f s, start-up sequence done %.1f s" % (model, ready, done), flush=True)
        if kept:
            keep_devices(data, kept)
    except Failure as e:
        report_failure(run, data, e)
        return 1
    finally:
        end_run(run, out, os.path.join(work, "run.log"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
