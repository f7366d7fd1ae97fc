#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Usage: scripts/test.sh [--sanitize LIST] [ctest args]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD_ARGS=()
CTEST_ARGS=()
while (($#)); do
  case "$1" in
    # Sanitizer builds skip the benchmark programs: the plain build compiles them.
    --sanitize) BUILD_ARGS+=(--sanitize "$2" -- -DLANVEX_BUILD_BENCH=OFF); shift 2 ;;
    *) CTEST_ARGS+=("$1"); shift ;;
  esac
done

"$ROOT/scripts/install-deps.sh"
BUILD_DIR="$("$ROOT/scripts/build.sh" ${BUILD_ARGS[@]+"${BUILD_ARGS[@]}"} | tail -n1)"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# tests/tsan.supp: races that ThreadSanitizer reports inside Qt, which it cannot see lock.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp}"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" ${CTEST_ARGS[@]+"${CTEST_ARGS[@]}"}
