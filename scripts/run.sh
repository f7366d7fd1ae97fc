#!/usr/bin/env bash
# Installs what is missing, builds, and starts Lanvex: the window where a display exists,
# otherwise the headless server with the same defaults. Extra arguments go to the program.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$ROOT/scripts/install-deps.sh"
BUILD_DIR="$("$ROOT/scripts/build.sh" | tail -n1)"

if [[ -x "$BUILD_DIR/app/lanvex" && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  exec "$BUILD_DIR/app/lanvex" "$@"
fi
if [[ -x "$BUILD_DIR/app/lanvex" ]]; then
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): starting the headless server lanvex-serve instead."
fi
if [[ -x "$BUILD_DIR/app/lanvex-serve" ]]; then
  exec "$BUILD_DIR/app/lanvex-serve" "$@"
fi
echo "Nothing to run yet: the programs are not built in this version."
