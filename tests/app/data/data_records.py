#!/usr/bin/env python3
"""The machine's data-file records, written from their layout tables with struct, as an oracle for the
program's readers and writers.

  data_records.py write KIND PATH [KIND PATH ...]   writes the fixture records of each KIND to its PATH
  data_records.py check KIND PATH [KIND PATH ...]   exits 0 when each PATH holds exactly the records of its
                                                    KIND, else names the first differing field of each
"""
import struct
import sys

# Layouts: (field name, struct code), little-endian, no padding.
EVENT_DEFINITION = [("code", "B"), ("remarks", "B"), ("description", "38s")]
EVENT_RECORD = [("time", "i"), ("duration", "i"), ("meters", "f"), ("code", "B"),
                ("description", "38s"), ("notes", "77s")]
INK_USAGE = [("name", "32s"), ("color", "B"), ("channel", "B"), ("reserved", "34s"), ("created", "I"),
             ("last_reload", "I"), ("soft", "I"), ("normal", "I"), ("strong", "I"), ("to_print", "d")]
MACHINE_INFO = [("manufacturing_id", "16s"), ("installation_date", "i"), ("order_id", "16s")]
USAGE_COUNTERS = [("power_cycles", "I"), ("power_on_time", "i"), ("carriage_scans", "I"), ("r1", "4s"),
                  ("carriage_travel", "d"), ("capping_motion", "I"), ("r2", "4s"),
                  ("printed_linear", "d"), ("printed_square", "d"), ("r3", "2048s"), ("media_meter", "f"),
                  ("pmu_total", "i"), ("pmu_count1", "I"), ("pmu_count2", "I"), ("pmu_count3", "I"),
                  ("r4", "12s")]
LEGACY_COUNTERS = [("power_cycles", "I"), ("power_on_time", "i"), ("r1", "32s"), ("carriage_scans", "i"),
                   ("r2", "4s"), ("capping_motion", "i"), ("r3", "4s"), ("printed_linear", "f"),
                   ("printed_square", "f")]
JOB_INK = [("type", "32s"), ("part_number", "16s"), ("color", "B"), ("soft", "B"), ("normal", "B"),
           ("strong", "B"), ("to_print", "f"), ("to_clean", "f")]
JOB_HEAD = [("name", "128s"), ("user", "31s"), ("direction", "B"), ("print_mode", "i"), ("width", "i"),
            ("requested_length", "i"), ("printed_length", "i"), ("start_time", "q"), ("end_time", "q")]
PRINT_JOB = JOB_HEAD + [("media", "30s"), ("head_gap", "h")] + \
    [(f"ink{i}.{n}", c) for i in range(8) for n, c in JOB_INK] + \
    [("status", "B"), ("color_count", "B"), ("row_count", "B"), ("active_rows", "B"), ("fold_detected", "H"),
     ("pause_counter", "H"), ("pause_time", "i"), ("error0", "i"), ("error1", "i"), ("error2", "i"),
     ("first_event", "i"), ("event_count", "H"), ("r1", "2s"), ("order", "16s"), ("uuid", "40s"),
     ("fire_present", "B"), ("fire_density", "B"), ("fire_pulses", "B"), ("shaded_size", "h"),
     ("fire_count", "h"), ("fire_distance", "h"), ("r2", "223s")]
JOB_INK_V4 = [("type", "32s"), ("color", "B"), ("soft", "B"), ("normal", "B"), ("strong", "B"),
              ("to_print", "f"), ("to_clean", "f")]
PRINT_JOB_V4 = JOB_HEAD + [(f"ink{i}.{n}", c) for i in range(8) for n, c in JOB_INK_V4] + \
    [("status", "B"), ("color_count", "B"), ("row_count", "B"), ("active_rows", "B"), ("fold_detected", "B"),
     ("pause_counter", "B"), ("r1", "2s"), ("pause_time", "i"), ("error0", "i"), ("error1", "i"),
     ("error2", "i"), ("r2", "64s")]
JOB_INK_V2 = [("type", "20s"), ("color", "B"), ("soft", "B"), ("normal", "B"), ("strong", "B"),
              ("to_print", "f"), ("to_clean", "f")]
PRINT_JOB_V2 = [("name", "82s"), ("user", "23s"), ("direction", "B"), ("r1", "2s"), ("print_mode", "i"),
                ("width", "i"), ("requested_length", "i"), ("printed_length", "i"), ("r2", "4s"),
                ("start_time", "q"), ("end_time", "q")] + \
    [(f"ink{i}.{n}", c) for i in range(8) for n, c in JOB_INK_V2] + \
    [("fold_detected", "B"), ("status", "B"), ("error0", "h"), ("error1", "h"), ("error2", "h"), ("r3", "32s"),
     ("color_count", "B"), ("row_count", "B"), ("active_rows", "B"), ("r4", "69s")]
ENV_LOG = [("time", "I"), ("temperature", "B"), ("humidity", "B"), ("zero", "2s")]
HEAD_RECORD = [("serial", "i"), ("first_seen", "i"), ("last_seen", "i"), ("code", "32s"), ("serial_text", "10s"),
               ("installed", "B"), ("r1", "37s"), ("code2", "32s"), ("r2", "372s")]

SIZES = {"EVENT_DEFINITION": 40, "EVENT_RECORD": 128, "INK_USAGE": 96, "MACHINE_INFO": 36,
         "USAGE_COUNTERS": 2128, "LEGACY_COUNTERS": 64, "PRINT_JOB": 1024, "PRINT_JOB_V4": 632,
         "PRINT_JOB_V2": 512, "ENV_LOG": 8, "HEAD_RECORD": 496}


def fmt(layout):
    return "<" + "".join(code for _, code in layout)


def pack(layout, values):
    out = []
    for name, code in layout:
        v = values.get(name, b"" if code.endswith("s") else 0)
        out.append(v.encode() if isinstance(v, str) else v)
    return struct.pack(fmt(layout), *out)


JOB_A = {"name": "job A", "user": "op", "direction": 1, "print_mode": 3, "width": 1600,
         "requested_length": 2000, "printed_length": 1990, "start_time": 1700000000, "end_time": 1700000600}

RECORDS = {
    "event_definition": (EVENT_DEFINITION, [
        {"code": 1, "remarks": 0, "description": "Pausa programmata"},
        {"code": 7, "remarks": 1, "description": "Cambio colore"},
    ] + [{}] * 38),
    "event_record": (EVENT_RECORD, [
        {"time": 1700000000, "duration": 60, "meters": 12.5, "code": 102, "description": "Start job",
         "notes": "job A"},
        {"time": 1700000100, "code": 200, "description": "Error: #55", "notes": "x" * 76},
    ]),
    "ink_usage": (INK_USAGE, [
        {"name": "[R] Ink One", "color": 8, "channel": 1, "created": 1700000000, "last_reload": 1700003600,
         "soft": 1, "normal": 2, "strong": 3, "to_print": 123.25},
        {"name": "[A] Two", "color": 11, "to_print": 0.5},
    ]),
    "machine_info": (MACHINE_INFO, [
        {"manufacturing_id": "SN-0001", "installation_date": 1600000000, "order_id": "1234/19"},
    ]),
    "usage_counters": (USAGE_COUNTERS, [
        {"power_cycles": 7, "power_on_time": 3600, "carriage_scans": 100, "carriage_travel": 120000.0,
         "capping_motion": 5, "printed_linear": 12.5, "printed_square": 25.75, "media_meter": 3.5,
         "pmu_total": 99, "pmu_count1": 1, "pmu_count2": 2, "pmu_count3": 3},
    ]),
    "legacy_counters": (LEGACY_COUNTERS, [
        {"power_cycles": 7, "power_on_time": 3600, "carriage_scans": 100, "capping_motion": 5,
         "printed_linear": 1.5, "printed_square": 2.25},
    ]),
    "print_job": (PRINT_JOB, [
        dict(JOB_A, **{"media": "Cotton", "head_gap": 25,
                       "ink0.type": "[R] Ink One", "ink0.part_number": "PN-1", "ink0.color": 8, "ink0.soft": 1,
                       "ink0.normal": 2, "ink0.strong": 3, "ink0.to_print": 10.5, "ink0.to_clean": 1.25,
                       "ink1.type": "[A] Two", "ink1.color": 11, "ink1.to_print": 5.0,
                       "status": 1, "color_count": 2, "row_count": 1, "active_rows": 1, "fold_detected": 2,
                       "pause_counter": 1, "pause_time": 30, "error0": 4, "error1": 5, "error2": -6,
                       "first_event": 4, "event_count": 3, "order": "1234/19", "uuid": "abc-uuid",
                       "fire_present": 1, "fire_density": 2, "fire_pulses": 3, "shaded_size": 4,
                       "fire_count": 5, "fire_distance": 6}),
        {"name": "#IDLE#", "start_time": 1699990000, "end_time": 1700000000, "status": 1, "first_event": 1,
         "event_count": 3},
    ]),
    "print_job_v4": (PRINT_JOB_V4, [
        dict(JOB_A, **{"ink0.type": "Huntsman XKS", "ink0.color": 8, "ink0.soft": 1, "ink0.normal": 2,
                       "ink0.strong": 3, "ink0.to_print": 10.5, "ink0.to_clean": 1.25, "status": 1,
                       "color_count": 1, "row_count": 1, "active_rows": 1, "fold_detected": 2,
                       "pause_counter": 1, "pause_time": 30, "error0": 4, "error1": 5, "error2": 6,
                       "r2": b"\xff" * 64}),
        dict(JOB_A, name="job B", start_time=1700001000, end_time=0),
    ]),
    "print_job_v2": (PRINT_JOB_V2, [
        {"name": "old job", "user": "op", "direction": 1, "print_mode": 3, "width": 1600,
         "requested_length": 2000, "printed_length": 1990, "start_time": 1600000000, "end_time": 1600000600,
         "ink0.type": "Huntsman XKS", "ink0.color": 8, "ink0.soft": 1, "ink0.normal": 2, "ink0.strong": 3,
         "ink0.to_print": 10.5, "ink0.to_clean": 1.25, "ink1.type": "[A] Nippon", "ink1.color": 11,
         "fold_detected": 2, "status": 1, "error0": -1, "error1": 5, "error2": 6, "color_count": 2,
         "row_count": 1, "active_rows": 1},
    ]),
    "env_log": (ENV_LOG, [{"time": 1700000100, "temperature": 23, "humidity": 55}]),
    "head_record": (HEAD_RECORD, [
        {"serial": 12345678, "first_seen": 1600000000, "last_seen": 1700000000, "code": "[R] Ink#5",
         "serial_text": "1234-5678", "code2": "[A] Two#11"},
        {"serial": 10001, "first_seen": 1600000100, "last_seen": 1600000200, "serial_text": "0001-0001"},
    ]),
}


def from_v4(old, version):
    new = {k: old[k] for k, _ in JOB_HEAD if k in old}
    for i in range(8):
        for n in ("type", "color", "soft", "normal", "strong", "to_print", "to_clean"):
            if f"ink{i}.{n}" in old:
                new[f"ink{i}.{n}"] = old[f"ink{i}.{n}"]
    for k in ("status", "color_count", "row_count", "active_rows", "fold_detected", "error0", "error1", "error2"):
        new[k] = old.get(k, 0)
    new["pause_counter"] = 0 if version == 3 else old.get("pause_counter", 0)
    new["pause_time"] = 0 if version == 3 else old.get("pause_time", 0)
    return new


V2_NAMES = {"Huntsman XKS": "[R] Huntsman Novacron XKS", "[A] Nippon": "[A] Nippon Kayaku"}


def from_v2(old):
    new = dict(old)
    for k in ("r1", "r2", "r3", "r4"):
        new.pop(k, None)
    for i in range(8):
        t = new.get(f"ink{i}.type")
        if t:
            new[f"ink{i}.type"] = V2_NAMES.get(t, t)
    return new


CONVERTED = {
    "print_job_from_v4": (PRINT_JOB, [from_v4(r, 4) for r in RECORDS["print_job_v4"][1]]),
    "print_job_from_v3": (PRINT_JOB, [from_v4(r, 3) for r in RECORDS["print_job_v4"][1]]),
    "print_job_from_v2": (PRINT_JOB, [from_v2(r) for r in RECORDS["print_job_v2"][1]]),
}


def expected(kind):
    layout, records = RECORDS.get(kind) or CONVERTED[kind]
    return layout, b"".join(pack(layout, r) for r in records)


def check(kind, path):
    layout, want = expected(kind)
    size = struct.calcsize(fmt(layout))
    got = open(path, "rb").read()
    if len(got) != len(want):
        print(f"{kind}: {len(got)} bytes, expected {len(want)}")
        return 1
    for n in range(len(want) // size):
        a = struct.unpack(fmt(layout), got[n * size:(n + 1) * size])
        b = struct.unpack(fmt(layout), want[n * size:(n + 1) * size])
        for (name, _), x, y in zip(layout, a, b):
            if x != y:
                print(f"{kind} record {n} field {name}: {x!r}, expected {y!r}")
                return 1
    return 0


def main():
    for name, size in SIZES.items():
        assert struct.calcsize(fmt(globals()[name])) == size, name
    command, pairs = sys.argv[1], sys.argv[2:]
    status = 0
    for kind, path in zip(pairs[0::2], pairs[1::2]):
        if command == "write":
            open(path, "wb").write(expected(kind)[1])
        else:
            status |= check(kind, path)
    return status


if __name__ == "__main__":
    sys.exit(main())
