# The heads' delays and print delays of a job, from the formulas alone: one line "controller board forward
# reverse" per head, then "forward reverse" print delays. Input: one JSON argument.
import json
import math
import sys

d = json.loads(sys.argv[1])
res, rx = d["res"], d["rx"]
multiply = math.trunc(1023 / res * rx)
if res == int(res) and int(res) % 600 == 0:
    multiply = 1
divide = math.trunc(res * multiply / rx + 0.5)
speed = res * multiply / divide


def counts(mm):
    return math.trunc(mm * res / 25.4)


def align(a):
    return math.trunc(a * (res / 600) / 10)


farthest = max([counts(o) for o in d["offsets"]] + [0])
widest = max([o + 1 for o in d["offsets"]] + [0])
for h in d["heads"]:
    forward = counts(h["o"]) + align(h["fa"])
    reverse = farthest - counts(h["o"]) - align(h["ra"]) if d["rev"] else farthest - forward
    print(h["k"], h["b"], forward, reverse)
bidir = math.trunc(res * d["corr"] / rx / 10)
pd_forward = d["pp"] + counts(d["ps"]) + d["xo"] - math.trunc((d["gap"] + 528) * 25.4 / speed * res / 25.4)
pd_reverse = counts(widest) + bidir + pd_forward + math.trunc((d["w"] + 1056 + d["gap"]) * 25.4 / speed * res / 25.4)
print(pd_forward, pd_reverse)
