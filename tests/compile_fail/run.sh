#!/usr/bin/env bash
# Compiles ComponentLifetime.cpp with the project's include path twice: as it is (must compile)
# and with LIFETIME_REFUSED (every line marked "refused" must have an error of its own).
# Usage: run.sh <C++ compiler> <source root>
set -uo pipefail
compiler=$1
root=$2
source="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ComponentLifetime.cpp"

compile() {
  "$compiler" -std=c++20 -fsyntax-only -fmax-errors=0 -I"$root" "$@" "$source" 2>&1
}

if ! output=$(compile); then
  echo "FAIL: the allowed pattern does not compile:"
  echo "$output"
  exit 1
fi
echo "ok: the allowed pattern compiles"

if output=$(compile -DLIFETIME_REFUSED); then
  echo "FAIL: the refused cases compile"
  exit 1
fi
status=0
while IFS=: read -r line text; do
  case_name=$(awk -v n="$line" 'NR <= n && /^void / { name = $2 } END { sub(/\(.*/, "", name); print name }' "$source")
  error=$(grep -m1 -E "ComponentLifetime\.cpp:$line:[0-9]+: error:" <<<"$output")
  if [[ -z $error ]]; then
    # Refused inside a template (a static_assert of CreateComponent, a constructor reached by
    # make_unique): GCC names the line "required from here" before the error, clang after it
    # ("requested here").
    error=$(awk -v at="ComponentLifetime.cpp:$line:" '
      /error:/ { if (found) { print; exit } last = $0 }
      index($0, at) && /required from here/ { found = 1 }
      index($0, at) && /requested here/ && last != "" { print last; exit }' <<<"$output")
  fi
  if [[ -z $error ]]; then
    echo "FAIL: $case_name (line $line) compiles"
    status=1
  else
    echo "ok: $case_name is refused:${error#*error:}"
  fi
done < <(grep -n '// refused' "$source")
exit $status
