#!/usr/bin/env bash
# The style gate: clang-format with the repository's .clang-format must leave every C++ file of
# ours as it is. Prints what it would change and exits 1 when it would change anything.
# Usage: scripts/check-format.sh [files...] (default: every .h and .cpp of the checkout; the .inc
# tables are fragments of an initialiser, which clang-format cannot read on their own)
# To apply the style instead: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if (($#)); then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.h' '*.cpp')
else
  mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) -print)
fi
# Two processes per processor: each file is quick, starting clang-format is most of it.
printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(($(nproc) * 2))" clang-format --dry-run -Werror
echo "check-format: ${#files[@]} files as .clang-format writes them"
