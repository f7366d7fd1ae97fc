#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for the given seconds (default 60).
# Usage: scripts/fuzz.sh [seconds]. The build goes to $LANVEX_BUILD_DIR (default build-fuzz);
# new corpus entries and crash files stay there, the seeds in fuzz/corpus are only read.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_EACH="${1:-60}"
BUILD_DIR="${LANVEX_BUILD_DIR:-$ROOT/build-fuzz}"

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLANVEX_BUILD_FUZZ=ON -DLANVEX_BUILD_APP=OFF -DLANVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target lanvex_fuzzers >&2

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
STATUS=0
for FUZZER in "$BUILD_DIR"/fuzz/fuzz_*; do
  [[ -f "$FUZZER" && -x "$FUZZER" ]] || continue
  NAME="$(basename "$FUZZER")"
  SEEDS="$ROOT/fuzz/corpus/$NAME"
  WORK="$BUILD_DIR/fuzz-work/$NAME"
  mkdir -p "$WORK/corpus" "$WORK/artifacts"
  CORPORA=("$WORK/corpus")
  [[ -d "$SEEDS" ]] && CORPORA+=("$SEEDS")
  echo "== $NAME: ${SECONDS_EACH}s"
  if ! "$FUZZER" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
      -artifact_prefix="$WORK/artifacts/" "${CORPORA[@]}" 2>"$WORK/log"; then
    STATUS=1
    tail -n 60 "$WORK/log"
  fi
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|Done)' "$WORK/log" || true
done
exit "$STATUS"
