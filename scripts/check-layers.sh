#!/usr/bin/env bash
# Checks every #include "folder/..." of the layer folders against the two tables of the
# "Layers" section of ARCHITECTURE.md: a file may include its own folder, the folders its
# layer's row names, and the headers listed as upward edges for its folder. Prints each
# include that breaks the tables as file:line and exits 1; exits 0 when there is none.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

doc=ARCHITECTURE.md
# Rows of the Layers section: "| `folder/` | ... |". A second cell with a header path is an
# upward edge ("from header"); otherwise the row is a layer with the folders it may include.
rules=$(awk '
  /^## / { inside = ($0 == "## Layers") }
  inside && /^\| `[a-z_]+\/` \|/ {
    n = split($0, cell, "|")
    from = cell[2]; gsub(/[ `\/]/, "", from)
    if (cell[3] ~ /\.h`/) {
      h = cell[3]; gsub(/[ `]/, "", h)
      print "edge " from " " h
    } else {
      list = cell[3]
      if (list ~ /every layer/) { print "layer " from " *"; next }
      out = ""
      while (match(list, /`[a-z_]+\/`/)) {
        f = substr(list, RSTART + 1, RLENGTH - 3)
        out = out " " f
        list = substr(list, RSTART + RLENGTH)
      }
      print "layer " from out
    }
  }' "$doc")

if [[ -z "$rules" ]]; then
  echo "check-layers: no layer table found in $doc" >&2
  exit 2
fi

declare -A allowed edges
layers=()
while read -r kind from rest; do
  if [[ $kind == layer ]]; then
    layers+=("$from")
    allowed[$from]=" $from $rest "
  else
    edges[$from]+=" $rest "
  fi
done <<<"$rules"

status=0
for folder in "${layers[@]}"; do
  [[ -d $folder ]] || { echo "check-layers: $folder/ is in the table but not in the tree" >&2; status=1; continue; }
  while IFS=: read -r file line text; do
    header=${text#*\"}
    header=${header%%\"*}
    target=${header%%/*}
    [[ " ${layers[*]} " == *" $target "* ]] || continue  # not one of our layer folders
    [[ ${allowed[$folder]} == *" * "* || ${allowed[$folder]} == *" $target "* ]] && continue
    [[ ${edges[$folder]:-} == *" $header "* ]] && continue
    echo "$file:$line: $folder/ may not include \"$header\" (see the Layers section of $doc)"
    status=1
  done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]*/' "$folder"/*.h "$folder"/*.cpp "$folder"/*.inc 2>/dev/null || true)
done
# A folder of sources that the table does not know would be unchecked.
for dir in */; do
  dir=${dir%/}
  case $dir in tests | bench | fuzz | scripts | docs | build* | cmake*) continue ;; esac
  compgen -G "$dir/*.cpp" >/dev/null || compgen -G "$dir/*.h" >/dev/null || continue
  [[ " ${layers[*]} " == *" $dir "* ]] || { echo "check-layers: $dir/ holds sources but has no row in the layer table of $doc"; status=1; }
done
exit $status
