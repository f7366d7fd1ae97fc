#!/usr/bin/env bash
# Configures and builds Lanvex. Usage: scripts/build.sh [--sanitize LIST] [--release] [--programs] [-- cmake args]
# --programs builds only the programs lanvex, lanvex-serve and lanvex-check (not the tests and
# benchmarks).
# Prints the build directory on its last line.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

SANITIZE=""
TYPE="RelWithDebInfo"
EXTRA=()
TARGETS=()
while (($#)); do
  case "$1" in
    --sanitize) SANITIZE="$2"; shift 2 ;;
    --release) TYPE="Release"; shift ;;
    --debug) TYPE="Debug"; shift ;;
    --programs) TARGETS=(--target lanvex-serve lanvex-check lanvex); shift ;;
    --) shift; EXTRA+=("$@"); break ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

NAME="build"
if [[ -n "$SANITIZE" ]]; then NAME="build-$(echo "$SANITIZE" | tr ',' '-')"; fi
BUILD_DIR="${LANVEX_BUILD_DIR:-$ROOT/$NAME}"

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$TYPE" -DLANVEX_SANITIZE="$SANITIZE" \
  ${EXTRA[@]+"${EXTRA[@]}"} >/dev/null
if ((${#TARGETS[@]})) && ! grep -q '^LANVEX_BUILD_APP:BOOL=ON' "$BUILD_DIR/CMakeCache.txt"; then
  TARGETS=(--target lanvex-serve lanvex-check)
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" ${TARGETS[@]+"${TARGETS[@]}"} >&2
echo "$BUILD_DIR"
