#!/usr/bin/env python3
"""SIGTERM to scripts/run while a RIP job prints: the program brings the machine to rest before it stops, and ends
within the stop limit README.md states. One model per run (12 or 8, as scripts/run starts them), remote mode entered
from the remote panel, a job from the RIP printing. After SIGTERM scripts/run must end with exit code 0 within the
limit and leave nothing running, every data file whole; the job must be stored as aborted, not printed; the log must
show the heads capped at rest or event 125 saying why not; and every simulated drive must stand when the automation
loop stops: the drives' own trace (QV_SIM_TRACE_MOVES, each motion's start and end stamped with the wall clock)
against the controller's log line of the loop's stop.

usage: job_stop.py SOURCE_DIR BUILD_DIR WORK_DIR MODEL_OPTION
Runs in a network of its own (the ports of the host's 127.0.0.1 are those of scripts/run). With QV_DEVICES_FROM
naming a folder where a start of the same model left its simulated drives' saved dictionaries, the run starts with
drives configured. Prints one line per step with the seconds since the start; exits non-zero at the first failure.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import Failure, alive, check_log, end_run, eventually, log_text, report_failure, start_run, step  # noqa: E402
from machine import take_devices  # noqa: E402

from acceptance import PRINT_JOB_RECORD, PRINT_JOB_STATUS, RIP_PORT, event_codes, records  # noqa: E402
from kill_campaign import stopped_whole  # noqa: E402
from operator_work import COLOURS, PASSES, ROWS, SETTINGS, WIDTH, Operator, printed  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# README.md: SIGTERM ends the controller and scripts/run within this many seconds.
STOP_LIMIT = 40
JOB_NAME = "stopped.prn"
# A job's record status: 1 printed, 3 aborted, 4 aborted with an error.
PRINTED, ABORTED = 1, 3
# The heads at the end: capped at rest, or left uncapped with the reason (event 125).
CAPPED, UNCAPPED, HEADS_UNCAPPED = "Heads capped at rest", "Heads left uncapped", 125
# The automation loop's thread says so as it ends.
LOOP_STOPS = re.compile(r"^(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)\.(\d{3}) A\.Loop: Automation loop exit", re.M)
MOTION = re.compile(r"^(.+ node \d+): (moving|standing) at -?\d+, time (\d+\.\d+)$", re.M)
# The program's stop ends the job: the log says so, and its end brings the machine to rest.
SEQUENCE = ["PrintJobControl::EndJob: the program's stop ended the job, the machine is brought to rest",
            "Bringing the machine to rest after the program's stop",
            "Stop: the machine rests, the automation loop stops", "Automation loop exit", "Application exit"]
NEVER = ["thread did not end in time", "Machine units kept", "still uses the machine", "still moves after its halt",
         "Printer control thread still runs"]


def loop_stopped_at(text):
    """The wall-clock time (seconds since 1970) of the controller's log line saying the loop stops."""
    found = LOOP_STOPS.findall(text)
    if not found:
        raise Failure("the log does not say the automation loop stops")
    stamp, ms = found[-1]
    return time.mktime(time.strptime(stamp, "%d/%m/%y %H:%M:%S")) + int(ms) / 1000.0


def moving_at(run_log, at):
    """The simulated drives whose last motion trace before the time says they move."""
    last = {}
    for drive, state, when in MOTION.findall(run_log):
        if float(when) <= at:
            last[drive] = state
    return sorted(d for d, s in last.items() if s == "moving"), len(last)


def main():
    source, build, work, model = sys.argv[1:5]
    data = os.path.join(work, "data")
    record = os.path.join(work, "record")
    os.makedirs(data, exist_ok=True)
    os.makedirs(record, exist_ok=True)
    devices = take_devices(os.environ.get("QV_DEVICES_FROM", ""), data)
    subprocess.run([os.path.join(build, "sim/machines/set_parameters"), data] + SETTINGS, check=True,
                   stdout=subprocess.DEVNULL)
    out = open(os.path.join(work, "run.log"), "w")
    started = time.monotonic()
    run = start_run(source, build, data, out, model=model,
                    extra_env={"QV_DRAVMASTER_RECORD": record, "QV_SIM_TRACE_MOVES": "1",
                               "QV_SCREENSHOT": os.path.join(work, "screen.png")})
    rip = None
    try:
        step("scripts/run --model=%s started%s" % (model, ", drives configured before" if devices else ""))
        operator = Operator(run, work, data, source)
        operator.start_up()
        operator.remote()
        rip = subprocess.Popen([sys.executable, os.path.join(HERE, "rip_job.py"), str(RIP_PORT), "--name", JOB_NAME,
                                "--width", str(WIDTH), "--rows", str(ROWS), "--channels", str(COLOURS), "--passes",
                                str(PASSES.get(model, 1))], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        eventually("the job printing", alive(run, lambda: operator.update(0.2) >= 0 and printed(operator.status()) >= 5),
                   180)
        operator.viewer.close()
        step("the job prints: SIGTERM")
        stopped = stopped_whole(run, data, STOP_LIMIT)
        text = log_text(data)
        with open(os.path.join(work, "run.log"), errors="replace") as f:
            moving, traced = moving_at(f.read(), loop_stopped_at(text))
        if not traced:
            raise Failure("no simulated drive traced its motion")
        if moving:
            raise Failure("moving when the automation loop stopped: %s" % ", ".join(moving))
        step("all %d simulated drives that moved stood when the loop stopped" % traced)
        last = records(os.path.join(data, "printjobs5.dat"), PRINT_JOB_RECORD)[-1]
        name, status = last[:128].split(b"\0")[0].decode(), last[PRINT_JOB_STATUS]
        if name != JOB_NAME or status != ABORTED:
            raise Failure("last job record: %s, status %d (printed %d, aborted %d)" % (name, status, PRINTED, ABORTED))
        step("printjobs5.dat: the job stored as aborted")
        check_log(text, SEQUENCE, NEVER)
        rest = text.split(SEQUENCE[0], 1)[1]
        if CAPPED in rest:
            step("the log shows the job ended by the stop and the heads capped at rest")
        elif UNCAPPED in rest and HEADS_UNCAPPED in event_codes(data):
            why = [line for line in rest.splitlines() if UNCAPPED in line][-1]
            step("the log shows the job ended by the stop, event 125: %s" % why.split(": ", 2)[-1])
        else:
            raise Failure("after the stop neither \"%s\" in the log nor event %d \"%s\"" % (CAPPED, HEADS_UNCAPPED,
                                                                                             UNCAPPED))
        print("%s: stopped in %.1f s, %.1f s in all" % (model, stopped, time.monotonic() - started), flush=True)
    except (Failure, OSError, EOFError) as e:
        report_failure(run, data, e)
        return 1
    finally:
        if rip and rip.poll() is None:
            rip.kill()
            rip.wait()
        end_run(run, out, os.path.join(work, "run.log"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
