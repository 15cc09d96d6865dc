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
# Environment: JOBS (build jobs, default 4); SWEEP_BUILD (the build's directory under each tree's
# build/, in place of sweep-<the name of the script's tree>: one built already is reused).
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
   local tree=$1 label=$2 build=$1/build/${SWEEP_BUILD:-sweep-$(basename "$(dirname "$here")")}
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
   python3 "$here/sweep_compare.py" "$out/main/sweep.out" "$out/candidate/sweep.out" "$(($(date +%s) - start))"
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
