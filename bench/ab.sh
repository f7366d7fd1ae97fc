#!/usr/bin/env bash
# Two builds of lanvex-serve side by side (e.g. main and a change), rounds interleaved so that a
# change of the machine's load hits both alike:
#
#   bench/ab.sh SERVE_A SERVE_B
#
# For a connection per request and kept alive (wrk -t1 -c50): requests/s, p99 and the server's
# CPU time per request of every run, then system calls per request (strace -c -f) by kind.
# Knobs: AB_RUNS (rounds, 4), AB_SECONDS (seconds per run, 4). Needs wrk and strace.
set -euo pipefail
A=$1 B=$2 RUNS=${AB_RUNS:-4} SECONDS_PER_RUN=${AB_SECONDS:-4}
TMP=$(mktemp -d /tmp/lanvex-ab.XXXXXX)
PIDS=()
trap 'kill "${PIDS[@]}" 2>/dev/null || true; rm -rf "$TMP"' EXIT
ulimit -n "$(ulimit -Hn)"

# start NAME BINARY MODE: PID and PORT of a lanvex-serve (MODE close or keep).
start() {
  local log=$TMP/$1.$3.log options=(--port 0 --max-connections-per-address 0) i
  [[ $3 == keep ]] && options+=(--keep-alive)
  "$2" "${options[@]}" >"$log" 2>&1 &
  PID=$!
  PIDS+=("$PID")
  PORT=""
  for ((i = 0; i < 200; i++)); do
    PORT=$(sed -n 's/^listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$log" 2>/dev/null | head -n1 || true)
    [[ -n $PORT ]] && return
    sleep 0.05
  done
  echo "ab.sh: $2 did not start" >&2
  exit 1
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
answered() { grep -c '" 200 ' "$TMP/$1.$2.log" || true; }

for mode in close keep; do
  declare -A PID_OF PORT_OF
  start A "$A" "$mode"; PID_OF[A]=$PID; PORT_OF[A]=$PORT
  start B "$B" "$mode"; PID_OF[B]=$PID; PORT_OF[B]=$PORT
  header=()
  [[ $mode == close ]] && header=(-H 'Connection: close')
  for v in A B; do wrk -t1 -c10 -d1s "${header[@]}" "http://127.0.0.1:${PORT_OF[$v]}/" >/dev/null; done
  for ((r = 1; r <= RUNS; r++)); do
    for v in A B; do
      c0=$(ticks "${PID_OF[$v]}")
      out=$(wrk -t1 -c50 -d"${SECONDS_PER_RUN}s" --latency "${header[@]}" \
        "http://127.0.0.1:${PORT_OF[$v]}/")
      c1=$(ticks "${PID_OF[$v]}")
      echo "$out" | awk -v m="$mode" -v v="$v" -v t=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" \
        -v l="$(cut -d' ' -f1 /proc/loadavg)" '
        /requests in/ { n = $1 } /Requests\/sec/ { r = $2 } $1 == "99%" { p = $2 }
        /Socket errors/ { e = $0 }
        END { printf "%s %s %s req/s  p99 %s  cpu %.1f us/req  load %s %s\n", m, v, r, p,
              t * 1e6 / hz / n, l, e }'
    done
  done
  for v in A B; do
    n0=$(answered "$v" "$mode")
    strace -c -f -p "${PID_OF[$v]}" -o "$TMP/strace" 2>/dev/null &
    sp=$!
    sleep 1
    wrk -t1 -c50 -d3s "${header[@]}" "http://127.0.0.1:${PORT_OF[$v]}/" >/dev/null
    kill -INT "$sp"
    wait "$sp" 2>/dev/null || true
    sleep 0.3
    n=$(($(answered "$v" "$mode") - n0))
    awk -v n="$n" -v m="$mode" -v v="$v" '
      $NF == "total" { printf "%s %s system calls per request %.2f (%d requests)\n", m, v, $4 / n, n }
      NR > 2 && $NF != "total" && $4 > 0 && $4 / n >= 0.01 { kinds = kinds sprintf("    %s %.2f\n", $NF, $4 / n) }
      END { printf "%s", kinds }
    ' "$TMP/strace"
  done
  kill "${PID_OF[A]}" "${PID_OF[B]}"
  wait "${PID_OF[A]}" "${PID_OF[B]}" 2>/dev/null || true
  PIDS=()
done
