#!/usr/bin/env bash
# The naming and bug-pattern gate: clang-tidy with the repository's .clang-tidy over every unit
# of ours in a build's compile database (library, programs, tests, benchmarks), headers of ours
# included. Any finding fails it (.clang-tidy makes every warning an error).
# Usage: scripts/check-tidy.sh [BUILD_DIR] (default: build; any configured build will do, since
# its flags only have to parse: flags clang does not know are ignored)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build}"
[[ -f $BUILD_DIR/compile_commands.json ]] ||
  { echo "check-tidy: no compile_commands.json in $BUILD_DIR (configure a build first)" >&2; exit 2; }

# Ours: below the checkout, but not in a build directory (generated Qt code lives there); our
# headers are also reached through the layers' include roots in a build directory.
OURS="^$ROOT/(?!build)"
OUR_HEADERS="^$ROOT/((?!build)|build[^/]*/layers/)"
run-clang-tidy -p "$BUILD_DIR" -j "$(nproc)" -quiet -header-filter="$OUR_HEADERS" \
  -extra-arg=-Wno-unknown-warning-option "$OURS"
echo "check-tidy: no findings"
