#!/usr/bin/env bash
# What one lanvex-serve binary costs per kept-alive request and per idle connection, without a
# peer server; for comparing two builds or allocators quickly:
#
#   bench/request_cost.sh instructions SERVE   callgrind over the whole server for N requests
#                                              (as wrk sends them: GET / with a Host line only,
#                                              kept alive, on 4 connections), less a run with
#                                              none: instructions per request
#   bench/request_cost.sh memory SERVE         RSS with N idle kept-alive connections held by
#                                              idle_clients.py, and 12 s after they left
#
# Knobs: N (2,000 requests; 10,000 connections), PRELOAD (a library put in LD_PRELOAD, e.g.
# another allocator), SERVE_ARGS (more lanvex-serve options, e.g. --scheduler thread).
# Needs valgrind and curl (instructions), python3 (memory).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
MODE=$1 SERVE=$2
TMP=$(mktemp -d /tmp/lanvex-cost.XXXXXX)
SERVER_PID=""
trap '[[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$TMP"' EXIT
read -r -a EXTRA <<<"${SERVE_ARGS:-}"

# start_server LOG [WRAPPER...]: a lanvex-serve kept alive, without limits; sets SERVER_PID, PORT.
start_server() {
  local log=$1 i
  shift
  LD_PRELOAD=${PRELOAD:-} "$@" "$SERVE" "${EXTRA[@]}" --port 0 --keep-alive --max-connections 0 \
    --max-connections-per-address 0 --header-timeout 0 --read-timeout 0 >"$log" 2>&1 &
  SERVER_PID=$!
  PORT=""
  for ((i = 0; i < 600; i++)); do
    PORT=$(sed -n 's/^listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$log" 2>/dev/null | head -n1 || true)
    [[ -n $PORT ]] && return
    sleep 0.1
  done
  echo "request_cost.sh: $SERVE did not start" >&2
  exit 1
}

stop_server() {
  kill -TERM "$SERVER_PID"
  wait "$SERVER_PID" || true
  SERVER_PID=""
}

# instructions_for COUNT: a callgrind run that serves COUNT requests; sets TOTAL (its
# instructions) and ANSWERED (its access lines).
instructions_for() {
  local count=$1 out="$TMP/run$1" c clients=()
  mkdir -p "$out"
  start_server "$out/log" valgrind -q --tool=callgrind "--callgrind-out-file=$out/cg.%p"
  for c in 1 2 3 4; do
    for ((i = 0; i < count / 4; i++)); do
      printf 'url = "http://127.0.0.1:%s/"\noutput = /dev/null\nheader = "User-Agent:"\nheader = "Accept:"\n' "$PORT"
    done >"$out/curl$c"
    if ((count > 0)); then
      curl -s -K "$out/curl$c" &
      clients+=($!)
    fi
  done
  ((${#clients[@]} == 0)) || wait "${clients[@]}"
  stop_server
  ANSWERED=$(grep -c '" 200 ' "$out/log" || true)
  TOTAL=$(awk '/^summary:/ {s = $2} /^totals:/ {t = $2} END {print t ? t : s + 0}' "$out"/cg.*)
}

rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$SERVER_PID/status"; }

case $MODE in
  instructions)
    N=${N:-2000}
    instructions_for 0
    NONE=$TOTAL
    instructions_for "$N"
    ALL=$TOTAL
    ((ANSWERED > 0)) || { echo "request_cost.sh: no request was answered" >&2; exit 1; }
    echo "$(basename "$SERVE") ${PRELOAD:+($(basename "$PRELOAD")) }$ANSWERED requests:" \
      "$(((ALL - NONE) / ANSWERED)) instructions per request"
    ;;
  memory)
    N=${N:-10000}
    ulimit -n "$(ulimit -Hn)"
    start_server "$TMP/log"
    mkfifo "$TMP/hold"
    python3 "$HERE/idle_clients.py" "$PORT" "$N" <"$TMP/hold" >"$TMP/clients" 2>&1 &
    clients=$!
    exec 9>"$TMP/hold"
    for ((i = 0; i < 1500; i++)); do
      grep -q '^ready' "$TMP/clients" && break
      kill -0 "$clients" 2>/dev/null || { cat "$TMP/clients" >&2; exit 1; }
      sleep 0.1
    done
    sleep 1
    held=$(rss_mib)
    exec 9>&-
    wait "$clients" || true
    sleep 12
    echo "$(basename "$SERVE") ${PRELOAD:+($(basename "$PRELOAD")) }${SERVE_ARGS:+$SERVE_ARGS }RSS with $N" \
      "idle connections $held MiB, 12 s after they left $(rss_mib) MiB"
    stop_server
    ;;
  *)
    echo "usage: bench/request_cost.sh instructions|memory SERVE" >&2
    exit 2
    ;;
esac
