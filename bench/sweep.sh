#!/bin/bash
# Builds bench/log_rotation_sweep.cpp (the one beside this script) against two source trees' plugin
# library, runs them and prints their figures side by side.
#
#   bench/sweep.sh <main tree> <candidate tree> [sweep|quiet|beside|all] [options of the program]
#
# e.g.  bench/sweep.sh /work/base-main . sweep --shape burst,1s --stamps lines
#
# The whole sweep (480 cells a tree, both trees at once) takes about 5 minutes with PARALLEL=40 on a
# busy 8-core machine, the figures of 1,000 jobs about 10 more. Main against main shows the noise:
# lags within about 1 s, and cells whose timing sits on an edge (the 2 s writer rotated 1.2 s after
# a line, the 8 s one 6 s after, "fast" at 3 and 7.9 s) flipping between a late line and lines lost
# under a mark; --rounds 3 takes the worst of three runs of each cell.
#
# Each tree's library is built in a release build with benchmarks of the script's own, through
# ccache: <tree>/build/sweep-<the name of the script's tree> (beside the tree's own builds, which
# are not touched, and at their depth, so that ccache finds what they compiled); the program is
# compiled with that tree's flags into $SWEEP_OUT/<main|candidate> (default: build/sweep of the
# script's tree). The sweep's cells run $PARALLEL at a time in each program (default 32).
# Environment: JOBS (build jobs, default 4).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
   sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
   exit 2
fi
main_tree=$(cd "$1" && pwd)
candidate_tree=$(cd "$2" && pwd)
shift 2
mode=all
case "${1:-}" in sweep | quiet | beside | all) mode=$1; shift ;; esac
out=${SWEEP_OUT:-$(dirname "$here")/build/sweep}
parallel=${PARALLEL:-32}
jobs=${JOBS:-4}
launcher=$(command -v ccache || true)

# build <tree> <label>: the program against the tree's library, as $out/<label>/bench_log_rotation_sweep
build() {
   local tree=$1 label=$2 build=$1/build/sweep-$(basename "$(dirname "$here")")
   mkdir -p "$out/$label"
   : >"$out/$label/build.log"
   if [ ! -f "$build/build.ninja" ]; then
      cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BENCH=ON \
         ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache} >"$out/$label/build.log" 2>&1 ||
         { cat "$out/$label/build.log"; exit 1; }
   fi
   # (the library, through a benchmark that links it as this one does)
   ninja -C "$build" -j "$jobs" bench/bench_quiet_log_looks >>"$out/$label/build.log" 2>&1 ||
      { cat "$out/$label/build.log"; exit 1; }
   python3 - "$build" "$here/log_rotation_sweep.cpp" "$out/$label" "$launcher" >>"$out/$label/build.log" 2>&1 <<'EOF' ||
import json, shlex, subprocess, sys
build, source, out, launcher = sys.argv[1:5]
entry = next(e for e in json.load(open(build + "/compile_commands.json"))
             if e["file"].endswith("bench/quiet_log_looks.cpp"))
args = shlex.split(entry["command"])
obj = out + "/log_rotation_sweep.o"
args[args.index("-o") + 1] = obj
args[args.index("-c") + 1] = source
args.insert(1, "-I" + source.rsplit("/", 1)[0])
subprocess.check_call(([launcher] if launcher else []) + args, cwd=entry["directory"])
link = subprocess.check_output(["ninja", "-C", build, "-t", "commands", "bench/bench_quiet_log_looks"],
                               text=True).strip().splitlines()[-1]
link = link.replace("bench/CMakeFiles/bench_quiet_log_looks.dir/quiet_log_looks.cpp.o", obj)
link = link.replace("-o bench/bench_quiet_log_looks", "-o " + out + "/bench_log_rotation_sweep")
subprocess.check_call(link, shell=True, cwd=build)
EOF
      { cat "$out/$label/build.log"; exit 1; }
}

echo "building against $main_tree ($(git -C "$main_tree" rev-parse --short HEAD 2>/dev/null || echo '?')) and" \
     "$candidate_tree ($(git -C "$candidate_tree" rev-parse --short HEAD 2>/dev/null || echo '?'))" >&2
build "$main_tree" main
build "$candidate_tree" candidate

# run_both <mode> ...: the sweep's cells of both at once (each cell is independent, and the two
# share the machine's noise); the figures of 1,000 jobs one after the other (each loads the machine).
run_both() {
   if [ "$1" = sweep ]; then
      "$out/main/bench_log_rotation_sweep" "$@" >"$out/main/$1.out" 2>"$out/main/$1.err" &
      local m=$!
      "$out/candidate/bench_log_rotation_sweep" "$@" >"$out/candidate/$1.out" 2>"$out/candidate/$1.err" &
      local c=$!
      wait $m $c
   else
      "$out/main/bench_log_rotation_sweep" "$@" >"$out/main/$1.out" 2>"$out/main/$1.err"
      "$out/candidate/bench_log_rotation_sweep" "$@" >"$out/candidate/$1.out" 2>"$out/candidate/$1.err"
   fi
}

if [ "$mode" = sweep ] || [ "$mode" = all ]; then
   start=$(date +%s)
   run_both sweep --tsv --parallel "$parallel" "$@"
   python3 - "$out/main/sweep.out" "$out/candidate/sweep.out" "$(($(date +%s) - start))" <<'EOF'
import math, sys
def load(path):
    rows = {}
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        rows[tuple(f[:5])] = f[5:]
    return rows
main, cand, seconds = load(sys.argv[1]), load(sys.argv[2]), sys.argv[3]
def lag(v):
    return math.inf if v == "lost" else float(v)
print("Lag after a rotation (s), lines lost (without / under a mark), marks (of them empty): main | candidate"
      " (%d cells, %s s)" % (len(main), seconds))
print("worse: the candidate's lag over main's by more than 1 s (noise), or more lines lost or empty marks")
head = "%-7s %6s %-5s %-8s %-7s %5s | %6s %5s %5s %-12s | %6s %5s %5s %-12s | %s"
print(head % ("shape", "offset", "form", "rotation", "stamps", "bound", "lag", "lost", "marks", "verdict",
              "lag", "lost", "marks", "verdict", ""))
broken = {"main": 0, "candidate": 0}
worse = 0
for key in main:
    m, c = main[key], cand.get(key)
    if c is None:
        continue
    def cols(r):
        return (r[0], "%s/%s" % (r[2], r[3]), "%s/%s" % (r[4], r[5]), r[9])
    note = ""
    if lag(c[0]) > lag(m[0]) + 1 or int(c[2]) + int(c[3]) > int(m[2]) + int(m[3]) or int(c[5]) > int(m[5]):
        note = "worse"
        worse += 1
    broken["main"] += m[9] != "ok"
    broken["candidate"] += c[9] != "ok"
    print(head % (key + (m[1],) + cols(m) + cols(c) + (note,)))
print("cells that break a bound: main %d, candidate %d of %d; the candidate worse in %d"
      % (broken["main"], broken["candidate"], len(main), worse))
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
EOF
fi
for figure in quiet beside; do
   if [ "$mode" = "$figure" ] || [ "$mode" = all ]; then
      run_both "$figure" "$@"
      echo "== main ($main_tree)"
      cat "$out/main/$figure.out"
      echo "== candidate ($candidate_tree)"
      cat "$out/candidate/$figure.out"
   fi
done
