#!/usr/bin/env python3
"""A device that stops answering during a panel cleaning, on one model as scripts/run starts it with a fresh data
folder, worked from the remote panel as an operator does: colours 1 and 3 selected on the cleaning page (the inks
the installation leaves take ink) and a soft cleaning pressed; once its purge has begun (the carriage board's inlets
of those colours open, QV_SIM_TRACE_OUTPUTS) the machine's device program (model 10's gateway simulator, model 8's
CAN node) stops answering (SIGSTOP). The cleaning ends within seconds (events.log: the field bus's error and the
cleaning's end at rest, event 125, the heads left uncapped); the device answers again (SIGCONT); the panel takes the
operator's touches: the error box's "<Maintenance>", then "Reconnect" on the mechanical parameters page and
"Initialize" on the start page bring the machine up again (the web status in local mode, status code 7) with no
error on the way; and a next cleaning of colours 1 and 3 completes, its event naming them.

usage: device_fault.py SOURCE_DIR BUILD_DIR WORK_DIR MODEL_OPTION
Runs in a network of its own. Prints one line per step with the seconds since the start; exits non-zero at the first
failure.
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import (DONE_LIMIT, READY_LIMIT, Failure, alive, descendants, end_run, eventually, exe_of,  # noqa: E402
                     start_run, step, stop_run)
from operator_work import (BACK, CLEANED, CLEANING, CLEANING_EVENT, DROP_BLUE, ERROR_EVENT, INITIALIZE, OUTPUTS,  # noqa: E402
                           SOFT_CLEANING, SOFT_FACE, SOFT_FACES, STOP_LIMIT, Operator, colour_key, events, report)
from acceptance import LOCAL_READY, status_text  # noqa: E402
from carriage_keys import DIAG_EXIT, DIAG_EXIT_FACE, DIAGNOSTICS  # noqa: E402

DEVICES = {"-va4_16": "gateway_simulator", "-re3": "machine_node"}
# The error box's "<Maintenance>": the buttons stand from the right in the order of the error's recovery bits, and
# the gateway's lost connection (model 10) offers "<Maintenance>" first, the node's lost guarding (model 8)
# "<Restart>" first.
MAINTENANCE = {"-va4_16": (651, 511), "-re3": (478, 511)}
# The side bar's "Mechanical parameters" and that page's "Reconnect"; the side bar's entry of the page shown is
# tinted.
MECHANICAL, MECHANICAL_SHOWN = (52, 338), ((20, 330), (179, 168, 246))
RECONNECT = (733, 572)
HEADS_UNCAPPED = 125
# The cleaning ends within this of the device's silence (the field bus notices it within a second or two).
END_LIMIT = 8
MAINTENANCE_STATUS, INIT_REQUIRED = "Printer in maintenance mode!", "Printer initialization required!"
# The operator's settings: the event log on (no pause long enough to ask for its reason), the heads powered, a
# short soft cleaning whose purge the fault comes in, no idle duty of the machine's own. The inks are the
# installation's, their ink loading as it leaves it.
SETTINGS = ["Settings.EventLog.EnableLog=1", "Settings.EventLog.MinimumPauseTime=30000", "Status.BoardsPower=1",
            "InkSupply.Cleaning.SoftCleaningTime=15", "InkSupply.Cleaning.CarriageShake=0",
            "InkSupply.Cleaning.WipingDelay3=2", "InkSupply.OnIdleCleaning.Enable=0",
            "InkSupply.Spitting.OnIdleEnable=0"]


def until_shown(operator, point, what, shown, limit=60):
    """The point pressed, again every 5 s, until the page it leads to is shown."""
    pressed = []

    def poll():
        if not pressed or time.monotonic() - pressed[-1] > 5:
            operator.press(point, what)
            pressed.append(time.monotonic())
        operator.update(0.3)
        return shown()
    eventually("%s taken" % what, alive(operator.run, poll), limit, 0.0)


def clean(operator, data):
    """Colours 1 and 3 selected on the cleaning page and the soft cleaning pressed; the number of events before it
    and of traced outputs."""
    eventually("the home page", alive(operator.run, lambda: operator.update(0.2) >= 0 and
                                      operator.looks(CLEANING, DROP_BLUE)), 60, 0.0)
    until_shown(operator, CLEANING, "the cleaning page's key",
                lambda: not operator.looks(CLEANING, DROP_BLUE) and any(operator.looks(SOFT_FACE, f)
                                                                         for f in SOFT_FACES))
    operator.update(0.5)
    for c in CLEANED:
        operator.press(colour_key(c), "colour %d" % (c + 1))
        operator.update(0.3)
    before, traced = len(events(data)), len(OUTPUTS.findall(operator.log()))
    operator.press(SOFT_CLEANING, "the soft cleaning")
    return before, traced


def main():
    source, build, work, model = sys.argv[1:5]
    data = os.path.join(work, "data")
    os.makedirs(data, exist_ok=True)
    subprocess.run([os.path.join(build, "sim/machines/set_parameters"), data] + SETTINGS, check=True,
                   stdout=subprocess.DEVNULL)
    out = open(os.path.join(work, "run.log"), "w")
    run = start_run(source, build, data, out, model=model, extra_env={"QV_SIM_TRACE_OUTPUTS": "1"})
    operator = None
    stopped = []
    try:
        step("scripts/run --model=%s started on a fresh data folder" % model)
        operator = Operator(run, work, data, source)
        operator.start_up()
        before, traced = clean(operator, data)
        selected = sum(1 << c for c in CLEANED)

        def purging():
            operator.update(0.1)
            return any((int(w, 16) & selected) == selected for _, w in OUTPUTS.findall(operator.log())[traced:])
        eventually("the purge of the selected colours", alive(run, purging), 120, 0.0)
        stopped.extend(p for p in descendants(run.pid) if exe_of(p) == DEVICES[model])
        if not stopped:
            raise Failure("no %s running" % DEVICES[model])
        for p in stopped:
            os.kill(p, signal.SIGSTOP)
        silent = time.monotonic()
        step("%s stops answering during the purge" % DEVICES[model])

        def ended():
            operator.update(0.2)
            codes = [code for code, _ in events(data)[before:]]
            return ERROR_EVENT in codes and HEADS_UNCAPPED in codes
        eventually("the fault's error and the cleaning's end", alive(run, ended), END_LIMIT, 0.0)
        found = events(data)[before:]
        if any(code == CLEANING_EVENT for code, _ in found):
            raise Failure("the cleaning the fault ended was recorded: %s" % found)
        step("the cleaning ended %.1f s after the device's silence: %s" % (time.monotonic() - silent, found))
        for p in stopped:
            os.kill(p, signal.SIGCONT)
        stopped.clear()
        step("%s answers again" % DEVICES[model])
        fault = len(events(data))
        until_shown(operator, MAINTENANCE[model], "the error box's \"<Maintenance>\"",
                    lambda: status_text() == MAINTENANCE_STATUS, 30)
        until_shown(operator, BACK, "back", lambda: operator.looks(CLEANING, DROP_BLUE))
        until_shown(operator, DIAGNOSTICS, "the diagnostics page's key",
                    lambda: operator.looks(DIAG_EXIT, DIAG_EXIT_FACE, 12))
        until_shown(operator, MECHANICAL, "\"Mechanical parameters\"",
                    lambda: operator.looks(MECHANICAL_SHOWN[0], MECHANICAL_SHOWN[1], 12))
        until_shown(operator, RECONNECT, "\"Reconnect\"", lambda: status_text() != MAINTENANCE_STATUS)
        eventually("the machine built again", alive(run, lambda: operator.update(0.2) >= 0 and
                                                    status_text() == INIT_REQUIRED), READY_LIMIT, 0.0)
        step("the machine built again: \"%s\"" % INIT_REQUIRED)
        until_shown(operator, INITIALIZE, "\"Initialize\"", lambda: status_text() != INIT_REQUIRED)
        eventually("the start-up sequence done", alive(run, lambda: operator.update(0.2) >= 0 and
                                                       status_text() == LOCAL_READY), DONE_LIMIT, 0.0)
        raised = [notes for code, notes in events(data)[fault:] if code == ERROR_EVENT]
        if raised:
            raise Failure("errors on the way back: %s" % raised)
        step("the machine is up again: \"%s\", no error on the way" % LOCAL_READY)
        before, traced = clean(operator, data)

        def cleaned():
            operator.update(0.2)
            return [e for e in events(data)[before:] if e[0] in (CLEANING_EVENT, ERROR_EVENT)]
        found = eventually("the next cleaning's end", alive(run, cleaned), 120)
        want = "Inks: " + ", ".join(str(c + 1) for c in CLEANED)
        if found != [(CLEANING_EVENT, want)]:
            raise Failure("the next cleaning's events: %s, not \"%s\"" % (found, want))
        step("the next cleaning completed, its event names \"%s\"" % want)
        operator.update(1.0)
        operator.press(BACK, "back")
        step("SIGTERM: ended with 0 after %.1f s, nothing left" % stop_run(run, STOP_LIMIT))
    except (Failure, OSError, EOFError) as e:
        for p in stopped:
            os.kill(p, signal.SIGCONT)
        report(operator, run, data, work, e)
        return 1
    finally:
        end_run(run, out, os.path.join(work, "run.log"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
