#!/usr/bin/env python3
"""One model of the model table started as scripts/run starts it (its simulated devices, a fresh data folder):
"Machine ready" in the event log, the start-up sequence done on its own (the web status in local mode, the start
page given way to the home page), then SIGTERM ends the run with exit code 0 and no process left. The log, written
out at the end, must show the sequence's Z and X homing and the capping closed after the park, its end, and no
parameter read before it was declared or declared twice.

usage: model_start.py SOURCE_DIR BUILD_DIR WORK_DIR MODEL_OPTION
Runs in a network of its own (the ports of the host's 127.0.0.1 are those of scripts/run).
Prints one line per step with the seconds since the start; exits non-zero at the first failure.
"""
import os
import sys
import time

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import (Failure, eventually, kill_all, log_text, start_run, step, stop_for_report,  # noqa: E402
                     stop_run)

from acceptance import LOCAL_READY, MACHINE_READY, event_codes, screenshot, status_text  # noqa: E402

READY_LIMIT = 120  # seconds from scripts/run to "Machine ready"
DONE_LIMIT = 150  # seconds from "Machine ready" to the end of the start-up sequence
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


def check_log(text):
    at = 0
    for line in SEQUENCE:
        found = text.find(line, at)
        if found < 0:
            raise Failure("the log lacks \"%s\"%s" % (line, " after \"%s\"" % SEQUENCE[SEQUENCE.index(line) - 1]
                                                       if at else ""))
        at = found
    for line in NEVER:
        if line in text:
            row = next(r for r in text.splitlines() if line in r)
            raise Failure("the log holds: %s" % row.strip())


def main():
    source, build, work, model = sys.argv[1:5]
    data = os.path.join(work, "data")
    os.makedirs(data, exist_ok=True)
    out = open(os.path.join(work, "run.log"), "w")
    started = time.monotonic()
    run = start_run(source, build, data, out, model=model,
                    extra_env={"QV_SCREENSHOT": os.path.join(work, "screen.png")})
    try:
        step("scripts/run --model=%s started" % model)

        def alive(test):
            def poll():
                if run.poll() is not None:
                    raise Failure("scripts/run ended with %s" % run.returncode)
                return test()
            return poll
        eventually("\"Machine ready\" in the event log", alive(lambda: MACHINE_READY in event_codes(data)),
                   READY_LIMIT, 0.1)
        ready = time.monotonic() - started
        step("machine ready")
        start_page = []

        def sequence_done():
            if not start_page and shows_maintenance(screenshot(run, work), source):
                start_page.append(time.monotonic() - started)
            return status_text() == LOCAL_READY
        eventually("the start-up sequence done", alive(sequence_done), DONE_LIMIT, 0.2)
        done = time.monotonic() - started
        step("start-up sequence done")
        if not start_page:
            raise Failure("the start page was not seen while the start-up sequence ran")
        eventually("the home page", alive(lambda: not shows_maintenance(screenshot(run, work), source)), 20, 0.5)
        step("the home page shown")
        step("SIGTERM: ended with 0 after %.1f s, nothing left" % stop_run(run, STOP_LIMIT))
        check_log(log_text(data))
        step("the log shows Z and X homed, the carriage parked and capped, every parameter declared once")
        print("%s: ready %.1f s, start-up sequence done %.1f s" % (model, ready, done), flush=True)
    except Failure as e:
        print("FAILED:", e, flush=True)
        stop_for_report(run)
        print("--- log (last lines) ---")
        print("\n".join(log_text(data).splitlines()[-60:]))
        return 1
    finally:
        kill_all(run)
        out.close()
        with open(os.path.join(work, "run.log"), errors="replace") as f:
            print("--- scripts/run output ---")
            print(f.read()[-2000:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
