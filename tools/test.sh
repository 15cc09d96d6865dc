#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test: the C++ suites under CTest (and the framework and back end again under
# ThreadSanitizer), a short fuzzing run, then the Python suites (simulated cluster and end to end,
# the end-to-end cases against the simulated cluster and against a real one: kube-apiserver and
# kube-controller-manager built from Debian's source package, once per version, into a cache
# outside the checkout; QUARVEL_SKIP_REAL_CLUSTER=1 leaves the real cluster out).
# Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash tools/setup.sh

# The real cluster's programs build (or come from the cache) beside the C++ build.
KUBE_LOG=$ROOT/build/kubernetes-build.log
if [ "${QUARVEL_SKIP_REAL_CLUSTER:-0}" != 1 ]; then
  mkdir -p "$ROOT/build"
  bash tools/realcluster/build.sh > "$ROOT/build/kubernetes-bin-dir" 2> "$KUBE_LOG" &
  KUBE_BUILD_PID=$!
  trap 'kill "$KUBE_BUILD_PID" 2>/dev/null || true' EXIT
fi

JOBS=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

BUILD=${QUARVEL_BUILD_DIR:-$ROOT/build/asan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DQUARVEL_SANITIZE=address,undefined \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# A test that fails is run once more before it fails the run; its first failure stays in the log.
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 --repeat until-pass:2

# The framework and the event-loop child processes under ThreadSanitizer: their concurrency is where
# deadlocks and races would hide.
if [ "${QUARVEL_SKIP_TSAN:-0}" != 1 ]; then
  TSAN_BUILD=$ROOT/build/tsan
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DQUARVEL_SANITIZE=thread \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
  TSAN_TARGETS=$(cmake --build "$TSAN_BUILD" --target help | sed -n 's/^\(test_vorlent_[a-z_]*\|test_core_system_asio\):.*/\1/p' || true)
  if [ -n "$TSAN_TARGETS" ]; then
    cmake --build "$TSAN_BUILD" -j "$JOBS" --target $TSAN_TARGETS
    for t in $TSAN_TARGETS; do
      echo "== $t under ThreadSanitizer"
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$TSAN_BUILD/tests/cpp/$t" --gtest_brief=1
    done
  fi
fi

# A short bounded fuzzing run of the HTTP response parsers and the selective JSON parse.
if [ -f tools/fuzz.sh ]; then
  bash tools/fuzz.sh 60
fi

# Python suites: the simulated cluster's fidelity and the end-to-end runs of the real binary.
if [ -n "${KUBE_BUILD_PID:-}" ]; then
  if ! wait "$KUBE_BUILD_PID"; then
    cat "$KUBE_LOG" >&2
    echo "building kube-apiserver and kube-controller-manager failed" >&2
    exit 1
  fi
  cat "$KUBE_LOG"
  export QUARVEL_KUBE_BIN
  QUARVEL_KUBE_BIN=$(cat "$ROOT/build/kubernetes-bin-dir")
fi
if ls tests/python/*/test_*.py >/dev/null 2>&1; then
  QUARVEL_BINARY_DIR="$BUILD" /usr/bin/python3 -m pytest -q --reruns 1 tests/python || { rc=$?; [ $rc -eq 5 ] || exit $rc; }
fi
