#!/usr/bin/env bash
# Takes docs/screenshot.png, the picture of the window in the README: builds Lanvex and draws
# the window on a virtual X server (Xvfb), so no desktop is needed. Usage: scripts/screenshot.sh [FILE]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/docs/screenshot.png}"

"$ROOT/scripts/install-deps.sh"
BUILD_DIR="$("$ROOT/scripts/build.sh" | tail -n1)"
mkdir -p "$(dirname "$OUT")"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 640x480x24 -dpi 96" \
  "$BUILD_DIR/tests/app/lanvex_screenshot" "$OUT"
echo "$OUT"
