#!/usr/bin/env bash
# Builds the Debian package of Lanvex with CPack, from the plain build that scripts/run.sh and
# scripts/test.sh use (only the programs and their pages are compiled for it). Prints the path
# of the .deb on its last line.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$ROOT/scripts/install-deps.sh" --package
BUILD_DIR="$("$ROOT/scripts/build.sh" --programs | tail -n1)"
cmake --build "$BUILD_DIR" --target lanvex_package_files >&2
OUT="$BUILD_DIR/package"
rm -f "$OUT"/*.deb
(cd "$BUILD_DIR" && cpack -G DEB -B "$OUT" >&2)
DEB=("$OUT"/lanvex_*.deb)
[[ -f "${DEB[0]}" ]] || { echo "package.sh: cpack made no .deb in $OUT" >&2; exit 1; }
echo "${DEB[0]}"
