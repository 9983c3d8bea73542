#!/usr/bin/env python3
"""SIGTERM to scripts/run (model 12) while the machine runs an idle duty in local mode: an idle cleaning waiting
in its wiping delay, or an idle spitting going on the printhead controllers. scripts/run must end within the stop
limit with exit code 0 and no process left, every data file whole, and the log (read after the end) must show the
cleaning failed at the stop and the heads capped at rest (the spitting: the thread that runs it ended), and no
machine thread let go after its limit.

usage: idle_stop.py SOURCE_DIR BUILD_DIR WORK_DIR cleaning|spitting
The duty is seen from outside, never from the log, which the controller writes out in batches: the cleaning by
the web server's ink-usage document (a cleaning counts its ink after the purge) and the Z drives' simulators
(QV_SIM_TRACE_MOVES: the carriage up at the cleaning height, then down to open the capping for the wiping delay),
the spitting by the printhead-controller simulators' record of the commands they received (opcode 46), whose
spitting never reports done (QV_DRAVMASTER_SPIT_POLLS), so that it goes on until aborted.
Runs in a network of its own (the ports of the host's 127.0.0.1 are those of scripts/run). With QV_DEVICES_FROM
naming a folder where a model-12 start left its simulated drives' saved dictionaries (model_start.py,
QV_KEEP_DEVICES), the run starts with drives configured (the data folder is fresh all the same), which saves the
drives' downloads and restarts of a first start.
Prints one line per step with the seconds since the start; exits non-zero at the first failure.
"""
import glob
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import (DONE_LIMIT, READY_LIMIT, Failure, alive, check_log, end_run, eventually,  # noqa: E402
                     get, log_text, report_failure, start_run, step, stop_run, take_devices)

from acceptance import LOCAL_READY, MACHINE_READY, event_codes, status_text  # noqa: E402
from kill_campaign import check_files, temporaries  # noqa: E402

STOP_LIMIT = 60  # seconds from SIGTERM to the end of scripts/run
SPIT_OPCODE, SPIT_ON_IDLE, SPIT_ABORT = 46, 2, 4
# The Z drives (MKT, node 1 on both CAN lines) in drive counts, 100 a millimetre above the wiping height: the
# cleaning's height ("Settings.Carriage.CleaningHeight" 2 mm, plus 4) and the open capping's (4 mm).
Z_MOVE = re.compile(r"^CiA 402 drive node 1: move ended at (-?\d+)$", re.M)
CLEANING_Z, OPEN_Z, Z_DRIVES = 600, 400, 2
# Both duties: the event log on and the heads' boards powered, as a user leaves them.
COMMON = ["Settings.EventLog.EnableLog=1", "Settings.EventLog.MinimumPauseTime=30000", "Status.BoardsPower=1"]
# Each duty alone and as often as the settings allow: a cleaning a minute after the machine is built, a spitting
# 30 s after the heads are ready. The cleaning's wiping delay (60 s, its longest) is far beyond the stop's 10 s
# limit for the machine's threads: only a stop that ends it lets the thread end in time. The four colours that
# scripts/run gives an ink take ink, so the cleaning has colours to clean.
DUTIES = {
    "cleaning": (["InkSupply.OnIdleCleaning.Enable=1", "InkSupply.OnIdleCleaning.Freq=1",
                  "InkSupply.Cleaning.SoftCleaningTime=3", "InkSupply.Cleaning.CarriageShake=0",
                  "InkSupply.Cleaning.WipingDelay3=60", "Settings.Carriage.CleaningHeight=2",
                  "InkSupply.Spitting.OnIdleEnable=0"] +
                 ["InkSupply.Color%d.DisableInkLoading=0" % c for c in range(1, 5)], 120),
    "spitting": (["InkSupply.Spitting.OnIdleEnable=1", "InkSupply.Spitting.OnIdleFreq=30",
                  "InkSupply.Spitting.OnIdleCount=10", "InkSupply.OnIdleCleaning.Enable=0"], 90),
}
# What the log must hold, in this order, once scripts/run has ended: the duty, its end, the timed-events thread's
# end, the program's.
SEQUENCES = {
    "cleaning": ["Execute cleaningOnIdle", "Heads cleaning (Soft) failed", "Heads capped at rest",
                 "CheckTimedEventsThread thread ended", "Application exit"],
    "spitting": ["Execute spittingOnIdle", "CheckTimedEventsThread thread ended", "Application exit"],
}
# A machine thread let go after its limit, the boot thread still running at the exit, the heads left uncapped.
NEVER = ["thread did not end in time", "Machine units kept", "Boot still running", "Boot thread still running",
         "Heads left uncapped"]


def soft_cleanings():
    """The soft cleanings the web server's ink-usage document counts over all inks."""
    try:
        inks = json.loads(get("/json/inkusage") or "[]")
    except ValueError:
        return 0
    return sum(ink.get("Cleanings", {}).get("Soft", 0) for ink in inks)


def capping_opened(work):
    """True once the Z drives, having lifted the carriage to the cleaning height, have lowered it to open the
    capping: the cleaning waits in its wiping delay."""
    with open(os.path.join(work, "run.log"), errors="replace") as f:
        heights = [int(z) for z in Z_MOVE.findall(f.read())]
    return CLEANING_Z in heights and heights[heights.index(CLEANING_Z):].count(OPEN_Z) >= Z_DRIVES


def spit_commands(record):
    """The subcommands of the spitting commands the printhead-controller simulators received, in order."""
    found = []
    for path in sorted(glob.glob(os.path.join(record, "QVHC*-opcodes.txt"))):
        with open(path) as f:
            for line in f:
                words = line.split()
                if len(words) == 9 and int(words[0]) == SPIT_OPCODE:
                    found.append(int(words[6]))
    return found


def spitting(record):
    """A spitting started and not aborted: the last spitting command is its start or a poll."""
    commands = spit_commands(record)
    return SPIT_ON_IDLE in commands and commands[-1] != SPIT_ABORT


def main():
    source, build, work, duty = sys.argv[1:5]
    settings, limit = DUTIES[duty]
    data = os.path.join(work, "data")
    record = os.path.join(work, "record")
    os.makedirs(data, exist_ok=True)
    os.makedirs(record, exist_ok=True)
    devices = take_devices(os.environ.get("QV_DEVICES_FROM", ""), data)
    subprocess.run([os.path.join(build, "sim/machines/set_parameters"), data] + COMMON + settings, check=True,
                   stdout=subprocess.DEVNULL)
    out = open(os.path.join(work, "run.log"), "w")
    started = time.monotonic()
    run = start_run(source, build, data, out, extra_env={"QV_DRAVMASTER_RECORD": record, "QV_SIM_TRACE_MOVES": "1",
                                                         "QV_DRAVMASTER_SPIT_POLLS": "1000000"})
    try:
        step("scripts/run started, idle %s on%s" % (duty, ", drives configured before" if devices else ""))
        eventually("\"Machine ready\" in the event log",
                   alive(run, lambda: MACHINE_READY in event_codes(data)), READY_LIMIT, 0.1)
        step("machine ready")
        eventually("the start-up sequence done", alive(run, lambda: status_text() == LOCAL_READY), DONE_LIMIT,
                   0.2)
        step("start-up sequence done, local mode")
        if duty == "cleaning":
            eventually("an idle cleaning's ink counted", alive(run, soft_cleanings), limit, 0.2)
            step("idle cleaning: purged, its ink counted")
            eventually("the capping opened for the wiping", alive(run, lambda: capping_opened(work)), 30, 0.05)
            step("idle cleaning: the capping opened, the wiping delay runs")
        else:
            eventually("an idle spitting going", alive(run, lambda: spitting(record)), limit, 0.05)
            step("idle spitting going on the printhead controllers")
        stopped = stop_run(run, STOP_LIMIT)
        step("SIGTERM: ended with 0 after %.1f s, nothing left" % stopped)
        torn = check_files(data)
        if torn:
            raise Failure("torn by the stop: %s" % ", ".join(torn))
        left = temporaries(data)
        if left:
            raise Failure("temporaries left by the stop: %s" % ", ".join(left))
        step("every data and parameter file whole")
        check_log(log_text(data), SEQUENCES[duty], NEVER)
        step("the log shows the %s's thread ended with the stop, no machine thread let go" % duty)
        print("%s: stopped in %.1f s, %.1f s in all" % (duty, stopped, time.monotonic() - started), flush=True)
    except Failure as e:
        report_failure(run, data, e)
        return 1
    finally:
        end_run(run, out, os.path.join(work, "run.log"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
