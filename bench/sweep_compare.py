#!/usr/bin/env python3
"""Prints the sweep's figures of two trees side by side (bench/sweep.sh runs it).

   sweep_compare.py <main's rows> <candidate's rows> [seconds taken]

The rows are bench_log_rotation_sweep's --tsv output: shape, offset, form, rotation, stamps, then
worst lag, bound, lines lost, lines lost under a mark, marks, empty marks, repeats, looks, other
lines, verdict.
"""
import math
import sys


def load(path):
    rows = {}
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        rows[tuple(f[:5])] = f[5:]
    return rows


def lag(v):
    return math.inf if v == "lost" else float(v)


# What a cell's output broke beyond its lines: output that never completed, and lines shown that are
# neither a line written nor a mark (text corrupted).
def garbled(r):
    return ("END" in r[9].split(","), int(r[8]))


# How a cell's candidate compares with main: output that never completed or corrupted text are the
# worst, then lines lost without a mark, then lines lost under a mark, then marks under which nothing
# was lost; the lag only where those agree (its noise is about 1 s; --rounds takes the worst of each
# cell's runs).
def compare(m, c):
    if garbled(c) != garbled(m):
        return "worse" if garbled(c) > garbled(m) else "better"
    for i in (2, 3, 5):
        if int(c[i]) != int(m[i]):
            return "worse" if int(c[i]) > int(m[i]) else "better"
    if lag(c[0]) > lag(m[0]) + 1:
        return "worse"
    if lag(m[0]) > lag(c[0]) + 1:
        return "better"
    return ""


def report(main, cand, seconds):
    print("Lag after a rotation (s), lines lost (without / under a mark), marks (of them empty): main | candidate"
          " (%d cells, %s s)" % (len(main), seconds))
    print("worse / better: by the first that differs of output never completed, other lines shown, lines lost"
          " without a mark, lines lost under a mark, and empty marks (counts summed over --rounds), and where"
          " those agree, a lag more than 1 s (noise) over the other's")
    head = "%-7s %6s %-5s %-8s %-7s %5s | %6s %5s %5s %-12s | %6s %5s %5s %-12s | %s"
    print(head % ("shape", "offset", "form", "rotation", "stamps", "bound", "lag", "lost", "marks", "verdict",
                  "lag", "lost", "marks", "verdict", ""))
    broken = {"main": 0, "candidate": 0}
    worse = better = 0
    for key in main:
        m, c = main[key], cand.get(key)
        if c is None:
            continue
        def cols(r):
            return (r[0], "%s/%s" % (r[2], r[3]), "%s/%s" % (r[4], r[5]), r[9])
        note = compare(m, c)
        worse += note == "worse"
        better += note == "better"
        broken["main"] += m[9] != "ok"
        broken["candidate"] += c[9] != "ok"
        print(head % (key + (m[1],) + cols(m) + cols(c) + (note,)))
    print("cells that break a bound: main %d, candidate %d of %d; the candidate worse in %d, better in %d"
          % (broken["main"], broken["candidate"], len(main), worse, better))
    print()
    print("By shape and rotation: the least and most lag, the cells that break a bound, the lines lost without"
          " and under a mark, what broke and at which offsets")
    for label, rows in (("main", main), ("candidate", cand)):
        print("== " + label)
        groups = {}
        for key, r in rows.items():
            groups.setdefault((key[0], key[3]), []).append((key, r))
        for (shape, rotation), items in groups.items():
            lags = [lag(r[0]) for _, r in items]
            bad = [(k, r) for k, r in items if r[9] != "ok"]
            print("%-8s %-8s lag %5.2f..%5s  broken %3d/%3d  lost %3d/%4d  %-10s at %s" % (
                shape, rotation, min(lags), "lost" if max(lags) == math.inf else "%.2f" % max(lags), len(bad),
                len(items), sum(int(r[2]) for _, r in items), sum(int(r[3]) for _, r in items),
                ",".join(sorted(set(v for _, r in bad for v in r[9].split(",")))) or "-",
                ",".join("%g" % o for o in sorted(set(float(k[1]) for k, _ in bad))) or "-"))


if __name__ == "__main__":
    report(load(sys.argv[1]), load(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else "?")
