#!/usr/bin/env bash
# The layer table of ARCHITECTURE.md ("Layers" section) is the one source of the layering: the
# build makes a library per row from it (CMakeLists.txt), and this script checks the table and
# the sources against it.
#
#   check-layers.sh                 checks that every row names only rows above it (so the
#                                   table has no cycle), that every folder of sources has a row,
#                                   and every #include "folder/..." of a layer folder and of its
#                                   test folder tests/<folder>/; prints each break as file:line.
#   check-layers.sh --rules         prints the table as "folder lower-folder..." lines ("*" for
#                                   every layer), lowest first, for the build.
#   check-layers.sh --roots CXX F   checks the include roots the build gave each layer library
#                                   (F: lines "folder dir..."; see CMakeLists.txt): with them a
#                                   header of every layer its row names is found and a header of
#                                   every other layer is not.
# Exits 0 when all holds, 1 with what breaks it, 2 when the table cannot be read.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

doc=ARCHITECTURE.md
# Rows of the Layers section: "| `folder/` | `lower/`, `lower/` |", or "every layer".
rules=$(awk '
  /^## / { inside = ($0 == "## Layers") }
  inside && /^\| `[a-z_]+\/` \|/ {
    n = split($0, cell, "|")
    from = cell[2]; gsub(/[ `\/]/, "", from)
    list = cell[3]
    if (list ~ /every layer/) { print from " *"; next }
    out = ""
    while (match(list, /`[a-z_]+\/`/)) {
      out = out " " substr(list, RSTART + 1, RLENGTH - 3)
      list = substr(list, RSTART + RLENGTH)
    }
    print from out
  }' "$doc")

if [[ -z "$rules" ]]; then
  echo "check-layers: no layer table found in $doc" >&2
  exit 2
fi
if [[ ${1:-} == --rules ]]; then
  echo "$rules"
  exit 0
fi

declare -A allowed
layers=()
status=0
set -o noglob  # "*" stands for every layer
while read -r from rest; do
  # A row may name only rows above it: the table is in build order, so it has no cycle.
  for lower in $rest; do
    [[ $lower == "*" || " ${layers[*]} " == *" $lower "* ]] && continue
    echo "check-layers: the row of $from/ names $lower/, which is not a row above it in $doc"
    status=1
  done
  layers+=("$from")
  allowed[$from]=" $from $rest "
done <<<"$rules"
set +o noglob

may_include() {  # folder target
  [[ ${allowed[$1]} == *" * "* || ${allowed[$1]} == *" $2 "* ]]
}

if [[ ${1:-} == --roots ]]; then
  cxx=$2
  # Compiled in an empty directory: a source read from stdin finds quoted includes in the
  # current directory first.
  probe=$(mktemp -d)
  trap 'rm -rf "$probe"' EXIT
  while read -r folder dirs; do
    flags=()
    for dir in $dirs; do flags+=("-I$dir"); done
    found=() refused=()
    for target in "${layers[@]}"; do
      [[ ${allowed[$target]} == *" * "* ]] && continue  # the programs: no library of their own
      header=$target/$(cd "$target" && ls -- *.h | head -n1)
      if may_include "$folder" "$target"; then found+=("$header"); else refused+=("$header"); fi
    done
    # Every header it may reach, in one unit, must be found.
    if ! output=$(printf '#include "%s"\n' "${found[@]}" |
      (cd "$probe" && "$cxx" -std=c++20 -E -x c++ -o /dev/null "${flags[@]}" - 2>&1)); then
      echo "check-layers: lanvex_$folder does not reach every layer its row names:"
      echo "$output" | head -n5
      status=1
    fi
    # Each other layer's header must be missing, not merely fail.
    for header in "${refused[@]}"; do
      output=$(printf '#include "%s"\n' "$header" |
        (cd "$probe" && "$cxx" -std=c++20 -E -x c++ -o /dev/null "${flags[@]}" - 2>&1)) ||
        [[ $output != *"$header"* ]] || continue
      echo "check-layers: lanvex_$folder reaches $header, a layer its row does not name"
      status=1
    done
  done <"$3"
  exit $status
fi

check_includes() {  # layer folder-of-files
  local layer=$1 dir=$2 file line text header target
  while IFS=: read -r file line text; do
    header=${text#*\"}
    header=${header%%\"*}
    if [[ $header == *../* ]]; then
      echo "$file:$line: \"$header\" climbs out of its folder; name the folder instead"
      status=1
      continue
    fi
    target=${header%%/*}
    [[ " ${layers[*]} " == *" $target "* ]] || continue  # not one of our layer folders
    may_include "$layer" "$target" && continue
    echo "$file:$line: $dir/ may not include \"$header\" (see the Layers section of $doc)"
    status=1
  done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir"/*.h "$dir"/*.cpp "$dir"/*.inc 2>/dev/null || true)
}

for folder in "${layers[@]}"; do
  [[ -d $folder ]] || { echo "check-layers: $folder/ is in the table but not in the tree" >&2; status=1; continue; }
  check_includes "$folder" "$folder"
  [[ -d tests/$folder ]] && check_includes "$folder" "tests/$folder"
done
# A folder of sources that the table does not know would be unchecked.
for dir in */; do
  dir=${dir%/}
  case $dir in tests | bench | fuzz | scripts | docs | build* | cmake*) continue ;; esac
  compgen -G "$dir/*.cpp" >/dev/null || compgen -G "$dir/*.h" >/dev/null || continue
  [[ " ${layers[*]} " == *" $dir "* ]] || { echo "check-layers: $dir/ holds sources but has no row in the layer table of $doc"; status=1; }
done
exit $status
