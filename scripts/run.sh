#!/usr/bin/env bash
# Installs what is missing, builds the two programs, lets them listen on ports below 1024
# without root, and starts Lanvex: the window where a display exists, otherwise the headless
# server with the same defaults. Extra arguments go to the program.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$ROOT/scripts/install-deps.sh"
BUILD_DIR="$("$ROOT/scripts/build.sh" --programs | tail -n1)"

# The default port is 80, and Linux keeps ports below 1024 for root unless a program holds
# the capability cap_net_bind_service. Granting it (once per build of the programs) is the one
# step that needs sudo; without it the programs still run on ports from 1024 up.
grant_low_ports() {
  local programs=() missing=() p why="" out
  local PATH="$PATH:/usr/sbin:/sbin"  # getcap and setcap live there, outside a user's PATH
  for p in "$BUILD_DIR/app/lanvex" "$BUILD_DIR/app/lanvex-serve"; do
    [[ -x "$p" ]] && programs+=("$p")
  done
  if [[ $(id -u) == 0 || ${#programs[@]} == 0 ]]; then return 0; fi
  for p in "${programs[@]}"; do
    getcap "$p" 2>/dev/null | grep -q cap_net_bind_service || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then return 0; fi
  if ! command -v setcap >/dev/null; then
    why="setcap is not installed (Debian package libcap2-bin)"
  elif ! command -v sudo >/dev/null; then
    why="sudo is not installed"
  elif findmnt -no OPTIONS -T "$BUILD_DIR" 2>/dev/null | tr ',' '\n' | grep -qx nosuid; then
    why="the file system of $BUILD_DIR is mounted nosuid, which ignores file capabilities"
  else
    # setcap takes one file per capability text; sudo asks for the password once.
    for p in "${missing[@]}"; do
      if ! out="$(sudo setcap cap_net_bind_service=+ep "$p" 2>&1)"; then
        why="sudo setcap failed: ${out//$'\n'/ }"
        break
      fi
    done
  fi
  if [[ -z "$why" ]]; then
    echo "run.sh: gave lanvex and lanvex-serve the capability cap_net_bind_service (sudo setcap), so that they may listen on port 80 without root."
  else
    echo "run.sh: could not let the programs listen on ports below 1024 ($why); choose a port from 1024 up instead: 8080 in the window's port box, or scripts/run.sh --port 8080."
  fi
}
grant_low_ports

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
