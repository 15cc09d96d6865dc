#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test: the C++ suites under CTest (and the framework and back end again under
# ThreadSanitizer), a short fuzzing run, then the Python suites (simulated cluster and end to end,
# the end-to-end cases against the simulated cluster and against a real one: kube-apiserver and
# kube-controller-manager built from Debian's source package, once per version, into a cache
# outside the checkout; QUARVEL_SKIP_REAL_CLUSTER=1 leaves the real cluster out).
# Any sanitizer report fails the run.
#
# Stages that use different resources overlap, so that the run takes little more than its compile
# work on a small machine:
#   1. the ASan build, beside the real cluster's programs, the fuzzing targets' build and the
#      Python suites that need no plugin binary;
#   2. CTest, beside the ThreadSanitizer build;
#   3. the end-to-end suite (in parallel workers: pytest-xdist) and the fuzzing run, beside the
#      rest of the ThreadSanitizer build and its test programs.
# The ThreadSanitizer build runs at a lower priority than the tests beside it, so that tests that
# wait on time keep the processor when they need it. Each stage's output is printed whole when it ends, with its
# time; a summary of the times ends the run.
#   QUARVEL_TEST_WORKERS   end-to-end workers (default: one per processor, at least 3)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN_START=$(date +%s)
LOGS=$ROOT/build/test-logs
mkdir -p "$LOGS"
SUMMARY=$LOGS/summary.txt
: > "$SUMMARY"

elapsed() { echo $(( $(date +%s) - RUN_START )); }
note() { echo "== [$(date -u +%H:%M:%S) +$(elapsed)s] $*"; }

# Background stages: started with start NAME COMMAND..., their output goes to build/test-logs/NAME.log
# and is printed when join NAME collects them. A stage that fails is reported, the other stages run
# to their end, and the run fails at the end.
declare -A STAGE_PID STAGE_START
FAILED=()
start() {
  local name=$1
  shift
  STAGE_START[$name]=$(date +%s)
  note "start $name"
  rm -f "$LOGS/$name.end"
  ( rc=0; "$@" || rc=$?; date +%s > "$LOGS/$name.end"; exit $rc ) > "$LOGS/$name.log" 2>&1 &
  STAGE_PID[$name]=$!
}
join() {
  local name=$1 rc=0
  wait "${STAGE_PID[$name]}" || rc=$?
  unset "STAGE_PID[$name]"
  local end
  end=$(cat "$LOGS/$name.end" 2>/dev/null || date +%s)
  local took=$(( end - STAGE_START[$name] ))
  note "end $name: ${took}s (ended at +$(( end - RUN_START ))s), exit status $rc"
  sed "s/^/[$name] /" "$LOGS/$name.log"
  printf '%-28s %5ss  ends at +%ss  %s\n' "$name" "$took" "$(( end - RUN_START ))" \
    "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc)")" >> "$SUMMARY"
  if [ $rc -ne 0 ]; then
    FAILED+=("$name")
  fi
  return 0
}
# Foreground stages: stage NAME COMMAND...
stage() {
  local name=$1
  shift
  STAGE_START[$name]=$(date +%s)
  note "start $name"
  local rc=0
  "$@" || rc=$?
  local took=$(( $(date +%s) - STAGE_START[$name] ))
  note "end $name: ${took}s, exit status $rc"
  printf '%-28s %5ss  ends at +%ss  %s\n' "$name" "$took" "$(elapsed)" \
    "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc)")" >> "$SUMMARY"
  [ $rc -eq 0 ] || FAILED+=("$name")
  return $rc
}
# At the end, or on an error of the script itself: waits for the stages still running (every one
# of them ends by itself), then prints the times.
finish() {
  local rc=$?
  local name
  touch "$LOGS/.ctest-done"
  # Stopped early by an error: the real cluster's programs are not waited for.
  if [ $rc -ne 0 ] && [ -n "${STAGE_PID[kubernetes-build]:-}" ]; then
    kill "${STAGE_PID[kubernetes-build]}" 2>/dev/null || true
  fi
  for name in "${!STAGE_PID[@]}"; do
    join "$name"
  done
  echo "== stage times (run: $(elapsed)s on $(nproc) processors)"
  cat "$SUMMARY"
  if [ ${#FAILED[@]} -gt 0 ]; then
    echo "== failed: ${FAILED[*]}" >&2
    [ $rc -ne 0 ] || rc=1
  fi
  exit $rc
}
trap finish EXIT

stage setup bash tools/setup.sh

JOBS=$(nproc)
WORKERS=${QUARVEL_TEST_WORKERS:-$(( JOBS > 3 ? JOBS : 3 ))}
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Line tables and function names are all a sanitizer report or a backtrace needs; full debug
# information would cost a quarter of the compile.
DEBUG_FLAGS=${QUARVEL_CI_DEBUG_FLAGS:--g1 -O1}
# A Python test that fails is run once more before it fails the run (the summary names every test
# that needed it); no test found is no failure.
pytest_run() {
  local rc=0
  /usr/bin/python3 -m pytest -q -rfER --reruns 1 "$@" || rc=$?
  [ $rc -ne 5 ] || rc=0
  return $rc
}

# -- 1. the ASan build, and beside it what needs none of it ----------------------------------------
# The real cluster's programs build (or come from the cache).
if [ "${QUARVEL_SKIP_REAL_CLUSTER:-0}" != 1 ]; then
  start kubernetes-build bash -c 'bash tools/realcluster/build.sh > build/kubernetes-bin-dir'
fi
# The fuzzing targets (their run comes beside the end-to-end suite).
if [ -f tools/fuzz.sh ]; then
  start fuzz-build bash tools/fuzz.sh --build-only
fi
# The Python suites other than the end-to-end one (the simulated cluster's fidelity, the test
# driver, ...) need no plugin binary; the real cluster's node needs the kubelet's log reader that
# the build above makes, so its suite runs once that is there.
PY_EARLY=()
for d in tests/python/*/; do
  d=${d%/}
  if [ "$d" != tests/python/e2e ] && ls "$d"/test_*.py >/dev/null 2>&1; then
    if [ "$d" = tests/python/realcluster ] && [ "${QUARVEL_SKIP_REAL_CLUSTER:-0}" != 1 ]; then
      continue
    fi
    PY_EARLY+=("$d")
  fi
done
if [ ${#PY_EARLY[@]} -gt 0 ]; then
  start python-early pytest_run -n 0 "${PY_EARLY[@]}"
fi

BUILD=${QUARVEL_BUILD_DIR:-$ROOT/build/asan}
export QUARVEL_BINARY_DIR=$BUILD
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="$DEBUG_FLAGS" -DQUARVEL_SANITIZE=address,undefined \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
stage asan-build cmake --build "$BUILD" -j "$JOBS"

# -- 2. CTest, and the ThreadSanitizer build beside it --------------------------------------------
# The framework and the event-loop child processes under ThreadSanitizer: their concurrency is where
# deadlocks and races would hide.
TSAN_TARGETS=""
if [ "${QUARVEL_SKIP_TSAN:-0}" != 1 ]; then
  TSAN_BUILD=$ROOT/build/tsan
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="$DEBUG_FLAGS" -DQUARVEL_SANITIZE=thread \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
  TSAN_TARGETS=$(cmake --build "$TSAN_BUILD" --target help | sed -n 's/^\(test_vorlent_[a-z_]*\|test_core_system_asio\):.*/\1/p' || true)
fi
tsan() {
  nice -n 10 cmake --build "$TSAN_BUILD" -j "$JOBS" --target $TSAN_TARGETS
  note "ThreadSanitizer build done"
  # The programs themselves wait until CTest has ended, at the normal priority.
  while [ ! -e "$LOGS/.ctest-done" ]; do sleep 1; done
  local t
  for t in $TSAN_TARGETS; do
    echo "== $t under ThreadSanitizer"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$TSAN_BUILD/tests/cpp/$t" --gtest_brief=1
  done
}
rm -f "$LOGS/.ctest-done"
if [ -n "$TSAN_TARGETS" ]; then
  start tsan tsan
fi
# A test that fails is run once more before it fails the run; its first failure stays in the log.
stage ctest ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 --repeat until-pass:2 || true
touch "$LOGS/.ctest-done"

# -- 3. the end-to-end suite, beside the rest ------------------------------------------------------
if [ -n "${STAGE_PID[kubernetes-build]:-}" ]; then
  join kubernetes-build
  if [ ! -s build/kubernetes-bin-dir ]; then
    echo "building kube-apiserver and kube-controller-manager failed" >&2
    exit 1
  fi
  export QUARVEL_KUBE_BIN
  QUARVEL_KUBE_BIN=$(cat build/kubernetes-bin-dir)
  start python-realcluster pytest_run -n 0 tests/python/realcluster
fi
if [ -n "${STAGE_PID[python-early]:-}" ]; then
  join python-early
fi
if [ -n "${STAGE_PID[python-realcluster]:-}" ]; then
  join python-realcluster
fi
# A short bounded fuzzing run of the HTTP response parsers and the selective JSON parse, on one
# processor while the end-to-end suite mostly waits.
if [ -n "${STAGE_PID[fuzz-build]:-}" ]; then
  join fuzz-build
  start fuzz bash tools/fuzz.sh 60
fi
# Each worker runs its own simulated cluster; the real cluster's cases all run on one worker
# (tests/python/conftest.py), against one real cluster.
if ls tests/python/e2e/test_*.py >/dev/null 2>&1; then
  stage python-e2e pytest_run -n "$WORKERS" --dist loadgroup tests/python/e2e || true
fi
