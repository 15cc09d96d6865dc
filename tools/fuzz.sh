#!/usr/bin/env bash
# Builds the fuzzing target of the HTTP response parsers (status line, header block, chunked
# body) with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and runs it for the
# given number of seconds (default 60). Any crash, hang, leak or sanitizer report fails the run.
#   bash tools/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_TO_RUN=${1:-60}
OUT=${QUARVEL_FUZZ_DIR:-$ROOT/build/fuzz}
mkdir -p "$OUT/corpus"

CORE=src/cpp/core
# Only what the parsers need: the messages, the parsers, and the error and log dispatch under them.
SOURCES=(
  tests/fuzz/HttpResponseFuzzer.cpp
  $CORE/http/ResponseParser.cpp $CORE/http/ChunkParser.cpp $CORE/http/Header.cpp
  $CORE/http/Message.cpp $CORE/http/Response.cpp
  $CORE/Error.cpp $CORE/Log.cpp $CORE/Assertions.cpp $CORE/LogWriter.cpp $CORE/DateTime.cpp
  $CORE/StderrLogWriter.cpp $CORE/SyslogLogWriter.cpp $CORE/system/LogDispatch.cpp
)

BINARY=$OUT/http_response_fuzzer
NEWEST=$(ls -t "${SOURCES[@]}" $CORE/include/core/*.hpp $CORE/include/core/http/*.hpp | head -1)
if [ ! -x "$BINARY" ] || [ "$NEWEST" -nt "$BINARY" ]; then
  clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -DBOOST_BIND_GLOBAL_PLACEHOLDERS -DBOOST_ALLOW_DEPRECATED_HEADERS -DBOOST_ENABLE_ASSERT_HANDLER \
    -DBOOST_ASIO_NO_DEPRECATED_WARNING -I$CORE/include "${SOURCES[@]}" \
    -lboost_system -lboost_thread -lboost_date_time -lpthread -o "$BINARY"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# New inputs go to the scratch corpus; the seeds in the tree are read only.
"$BINARY" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$OUT/" "$OUT/corpus" tests/fuzz/corpus
