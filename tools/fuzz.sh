#!/usr/bin/env bash
# Builds the fuzzing targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs them one after the other for the given number of seconds in all (default 60), shared
# between them:
#   - http_response: the HTTP response parsers (status line, header block, chunked body);
#   - json_selection: the selective JSON parse, against the whole parse with the members that the
#     selection leaves out dropped.
# Any crash, hang, leak, difference or sanitizer report fails the run.
#   bash tools/fuzz.sh [seconds]
#   bash tools/fuzz.sh --build-only
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_ONLY=0
if [ "${1:-}" = --build-only ]; then
  BUILD_ONLY=1
  shift
fi
SECONDS_TO_RUN=${1:-60}
OUT=${QUARVEL_FUZZ_DIR:-$ROOT/build/fuzz}
mkdir -p "$OUT"

CORE=src/cpp/core
# The error and log dispatch under the code fuzzed.
SUPPORT=(
  $CORE/Error.cpp $CORE/Log.cpp $CORE/Assertions.cpp $CORE/LogWriter.cpp $CORE/DateTime.cpp
  $CORE/StderrLogWriter.cpp $CORE/SyslogLogWriter.cpp $CORE/system/LogDispatch.cpp
)
# Only what each target needs.
HTTP_RESPONSE_SOURCES=(
  tests/fuzz/HttpResponseFuzzer.cpp
  $CORE/http/ResponseParser.cpp $CORE/http/ChunkParser.cpp $CORE/http/Header.cpp
  $CORE/http/Message.cpp $CORE/http/Response.cpp "${SUPPORT[@]}"
)
JSON_SELECTION_SOURCES=(
  tests/fuzz/JsonSelectionFuzzer.cpp tests/cpp/core/json/SelectionReference.hpp
  $CORE/json/Json.cpp $CORE/json/JsonParse.cpp $CORE/json/JsonSelectiveInput.cpp
  $CORE/json/JsonSelectiveInput.hpp $CORE/json/JsonWrite.cpp $CORE/StringUtils.cpp
  $CORE/Backtrace.cpp "${SUPPORT[@]}"
)

# build NAME SOURCES...: (re)builds $OUT/NAME_fuzzer when a source or a core header is newer.
build() {
  local name=$1
  shift
  local binary=$OUT/${name}_fuzzer
  local newest
  newest=$(ls -t "$@" $CORE/include/core/*.hpp $CORE/include/core/*/*.hpp | head -1)
  if [ ! -x "$binary" ] || [ "$newest" -nt "$binary" ]; then
    local sources=()
    for f in "$@"; do
      case $f in *.cpp) sources+=("$f") ;; esac
    done
    clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
      -DBOOST_BIND_GLOBAL_PLACEHOLDERS -DBOOST_ALLOW_DEPRECATED_HEADERS -DBOOST_ENABLE_ASSERT_HANDLER \
      -DBOOST_ASIO_NO_DEPRECATED_WARNING -I$CORE/include -Itests/cpp "${sources[@]}" \
      -lboost_system -lboost_thread -lboost_date_time -lboost_regex -lpthread -o "$binary"
  fi
}

# The two builds run side by side.
build http_response "${HTTP_RESPONSE_SOURCES[@]}" &
HTTP_BUILD=$!
build json_selection "${JSON_SELECTION_SOURCES[@]}"
wait "$HTTP_BUILD"
[ "$BUILD_ONLY" = 0 ] || exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# run NAME SECONDS: new inputs go to the scratch corpus; the seeds in the tree are read only.
run() {
  local name=$1
  mkdir -p "$OUT/corpus/$name"
  "$OUT/${name}_fuzzer" -max_total_time="$2" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$OUT/${name}-" "$OUT/corpus/$name" \
    "tests/fuzz/corpus/$name"
}
# (libFuzzer reads a time of 0 as no bound)
HALF=$(( SECONDS_TO_RUN > 1 ? SECONDS_TO_RUN / 2 : 1 ))
REST=$(( SECONDS_TO_RUN - HALF > 1 ? SECONDS_TO_RUN - HALF : 1 ))
run http_response "$HALF"
run json_selection "$REST"
