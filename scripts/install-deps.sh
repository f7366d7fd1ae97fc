#!/usr/bin/env bash
# Installs the Debian packages Lanvex needs to build, test and run. A no-op when all are present.
# Usage: scripts/install-deps.sh [--package]; --package adds what building and checking the
# Debian package needs (scripts/package.sh, scripts/check-package.sh).
set -euo pipefail

PACKAGES=(
  build-essential cmake g++ pkg-config
  dpkg-dev  # dpkg-buildflags: the hardening flags of every plain build
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libboost-context-dev
  libgoogle-perftools-dev  # tcmalloc, lanvex-serve's allocator
  clang libclang-rt-dev
  clang-format clang-tidy  # the style and the naming and bug-pattern gates
  qt6-base-dev qt6-base-dev-tools libgl-dev
  xvfb xauth fonts-dejavu-core
  media-types curl python3 iproute2 util-linux goaccess
  nftables
  chromium
  libcap2-bin
)
if [[ "${1:-}" == "--package" ]]; then
  # devscripts: hardening-check.
  PACKAGES+=(help2man lintian desktop-file-utils man-db systemd sudo git devscripts)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) != 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
