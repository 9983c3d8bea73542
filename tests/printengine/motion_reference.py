#!/usr/bin/env python3
"""Reference of the job's motion profile, written from the formulas alone, for the motion tests.

Reads a JSON list of cases on stdin and writes one line of numbers per case:
  {"kind": "move", "args": [d, v, a, b, j]}          -> time (s)
  {"kind": "yant", "args": [E, L, v, a, b, j]}       -> media length (m)
  {"kind": "job", ...inputs of a servo-carriage job}  -> forward and back speed, X and Y anticipation, x_start,
                                                         x_end, time between passes (s), average speed (m/s)
"""
import json
import math
import sys

SPEEDS = [846.67, 1270, 1693.33, 2540]


def move_time(d, v, a, b, j):
    if v <= 0 or a <= 0 or b <= 0:
        return 0.0
    ta = v / a + j / 2
    td = v / b + j / 2
    k = max(0.0, d - b * td * td / 2 - a * ta * ta / 2)
    return ta + k / v + td


def y_anticipation(E, L, v, a, b, j):
    if v <= 0 or a <= 0 or b <= 0:
        return 0.0
    ta = v / a + j / 2
    td = v / b + j / 2
    la = a * ta * ta / 2
    ld = b * td * td / 2
    tc = max(0.0, L - ld - la) / v
    t2 = max(0.0, td - E)
    tcp = min(tc, max(0.0, E - td))
    t1 = min(ta, max(0.0, ta - (E - td - tc)))
    r = (v * td - b * td * td / 2) - (v * t2 - b * t2 * t2 / 2) + v * tcp + (a * ta * ta / 2 + v * ta) - (
        a * t1 * t1 / 2 + v * t1)
    return L - 0.003 if r > L else r


def counts(mm, cpi):
    return int(mm * cpi / 25.4)


def job(c):
    limit, R, p = c["limit"], c["range"], min(c["speedPercent"], 100)
    bidi = c["direction"] >= 1
    s = SPEEDS[c["speedClass"]]
    rpm = min(R, s * R / (limit * 1000))
    fwd = int(rpm * p / 100)
    back = int((rpm if bidi else c["returnSpeed"] * R / 100) * p / 100)
    cx = math.floor(1000 * c["carriageCpi"] / 25.4)
    cm = math.floor(1000 * c["beltCpi"] / 25.4)
    xj = c["xJerkMs"] / 1000
    yj = c["yJerkMs"] / 1000
    v = min(limit, s * p / 100 / 1000)
    a = math.floor(c["carriageAccel"] / 60) * c["xDriveRes"] / cx
    t = v / a + xj / 2
    ramp = int(a / 2 * t * t * cx)
    x_speed = math.floor(fwd / 60) * c["xDriveRes"] / cx
    x_back = math.floor(back / 60) * c["xDriveRes"] / cx
    x_acc = math.floor(c["carriageAccel"] / 60) * c["xDriveRes"] / cx
    x_dec = math.floor(c["carriageDecel"] / 60) * c["xDriveRes"] / cx
    y_speed = math.floor(c["beltMaxSpeed"] * c["beltRange"] / 6000) * c["yDriveRes"] / cm
    y_acc = math.floor(c["mediaAccel"] / 60) * c["yDriveRes"] / cm
    y_dec = math.floor(c["mediaDecel"] / 60) * c["yDriveRes"] / cm
    window = x_speed / x_acc + xj
    feed = c["feed0"] / cm
    xant = yant = 0
    if bidi and c["flags"] in (0, 0x2000) and 10 <= c["model"] <= 14:
        yant = int(y_anticipation(window, feed, y_speed, y_acc, y_dec, yj) * cm)
        xant = ramp
    cpi = c["carriageCpi"]
    width = counts(c["width"] * 25.4 / c["xResolution"], cpi)
    margin = max(ramp, counts(528 * 25.4 / c["encoderDpi"] + 5, cpi))
    xs = c["xOffset"] + counts(c["printingPosition"] + c["printStart"], cpi)
    xe = xs + counts(c["carriageWidth"], cpi) + width
    xs -= int(c["rowGap"] * cpi / 600) + margin
    xe += margin
    distance = (xe - xs) / cx
    tc = move_time(distance - xant / cx, x_speed, x_acc, x_dec, xj)
    tf = move_time(feed, y_speed, y_acc, y_dec, yj)
    if bidi:
        between = tc - (tf - move_time(feed - yant / cm, y_speed, y_acc, y_dec, yj))
    else:
        between = tc + move_time(distance, x_back, x_acc, x_dec, xj)
    average = 0.0
    if between != 0 and tf != 0:
        average = feed / (tf + between)
        if c["model"] == 12 and not bidi and c["passes"] == 1:
            average *= 1.2
    return [fwd, back, xant, yant, xs, xe, between, average]


def main():
    for c in json.load(sys.stdin):
        if c["kind"] == "move":
            values = [move_time(*c["args"])]
        elif c["kind"] == "yant":
            values = [y_anticipation(*c["args"])]
        else:
            values = job(c)
        print(" ".join(repr(v) for v in values))


if __name__ == "__main__":
    main()
