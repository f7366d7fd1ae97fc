#!/usr/bin/env bash
# Load benchmarks of lanvex-serve beside nginx on loopback; see bench/README.md.
#
#   bench/run.sh [LABEL]
#
# Writes the table to stdout and into bench/RESULTS.md under "## LABEL" (default "Latest run"),
# replacing an earlier section of that name and keeping every other one. A and B run lanvex-serve
# with its defaults (deferred accept on) and with --defer-accept 0 beside them.
#
# Knobs (environment): BENCH_DURATION (seconds per wrk run, 10), BENCH_RUNS (runs per server and
# scenario, 3), BENCH_IDLE (idle connections, 10000), BENCH_STOP_CONNS (connections open at
# deactivation, 1000), BENCH_BUILD_DIR (build-bench), BENCH_SERVE (a lanvex-serve to use instead
# of building one), BENCH_NOTE (a sentence written under the heading, e.g. what else ran).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$HERE")
LABEL=${1:-Latest run}
DURATION=${BENCH_DURATION:-10}
RUNS=${BENCH_RUNS:-3}
IDLE=${BENCH_IDLE:-10000}
STOP_CONNS=${BENCH_STOP_CONNS:-1000}
BUILD=${BENCH_BUILD_DIR:-$REPO/build-bench}
RESULTS=${BENCH_RESULTS:-$HERE/RESULTS.md}
NOTE=${BENCH_NOTE:-}
COMMAND="bench/run.sh${1:+ \"$1\"} (BENCH_DURATION=$DURATION BENCH_RUNS=$RUNS BENCH_IDLE=$IDLE BENCH_STOP_CONNS=$STOP_CONNS)"
START_TIMEOUT=10

# --- Tools ---------------------------------------------------------------------------------------
NGINX=$(command -v nginx || true)
[[ -z $NGINX && -x /usr/sbin/nginx ]] && NGINX=/usr/sbin/nginx
if ! command -v wrk >/dev/null || [[ -z $NGINX ]]; then
  SUDO=""
  [[ $(id -u) != 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends wrk nginx-light ||
    $SUDO apt-get install -y -qq --no-install-recommends wrk nginx
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
fi

SERVE=${BENCH_SERVE:-}
if [[ -z $SERVE ]]; then
  cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DLANVEX_BUILD_APP=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target lanvex-serve >/dev/null
  SERVE=$BUILD/app/lanvex-serve
fi

# Both servers and the idle clients need a descriptor per connection.
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < IDLE + 1000)); then
  echo "run.sh: the descriptor limit $(ulimit -n) is too small for $IDLE connections" >&2
  exit 1
fi

TMP=$(mktemp -d /tmp/lanvex-bench.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
# A process that has been waited for leaves the list: its number may belong to another one now.
forget() {
  local pid kept=()
  for pid in "${PIDS[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  PIDS=("${kept[@]}")
}
trap cleanup EXIT
trap 'exit 130' INT TERM

load() { cut -d' ' -f1 /proc/loadavg; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
  local port=$1 deadline=$((SECONDS + START_TIMEOUT))
  until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1).close()" \
    2>/dev/null; do
    ((SECONDS < deadline)) || { echo "run.sh: nothing listens on $port" >&2; return 1; }
    sleep 0.1
  done
}

# start_lanvex [options]: sets SERVER_PID and SERVER_PORT. Every client of the load comes from
# 127.0.0.1, so the per-address limit (which holds one address to 128 connections) is off: the
# figures are the server's, not one address's share.
start_lanvex() {
  local out=$TMP/serve-$RANDOM.out deadline=$((SECONDS + START_TIMEOUT))
  "$SERVE" --port 0 --max-connections-per-address 0 "$@" >"$out" 2>>"$TMP/serve.err" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  SERVER_PORT=""
  while [[ -z $SERVER_PORT ]]; do
    SERVER_PORT=$(sed -n 's/^listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$out" | head -n1)
    ((SECONDS < deadline)) || { echo "run.sh: lanvex-serve did not start" >&2; return 1; }
    [[ -n $SERVER_PORT ]] || sleep 0.05
  done
}

# start_nginx: sets SERVER_PID and SERVER_PORT.
start_nginx() {
  local dir
  dir=$(mktemp -d "$TMP/nginx.XXXXXX")
  SERVER_PORT=$(free_port)
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$SERVER_PORT|g" "$HERE/nginx.conf.in" >"$dir/nginx.conf"
  "$NGINX" -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" -g 'daemon off;' &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_port "$SERVER_PORT"
}

# stop_server PID: SIGTERM, then STOP_SECONDS is the time until the process has ended. Runs in
# this shell, never in a command substitution: only the parent shell can wait for the server.
stop_server() {
  local pid=$1 t0 t1
  t0=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  t1=$(date +%s%N)
  forget "$pid"
  STOP_SECONDS=$(python3 -c "print(f'{($t1 - $t0) / 1e9:.3f}')")
}

# Resident memory (MiB) and threads of a process and its children.
rss_and_threads() {
  local pid rss=0 threads=0 kb n
  for pid in "$1" $(pgrep -P "$1" || true); do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    n=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
    rss=$((rss + kb))
    threads=$((threads + n))
  done
  echo "$((rss / 1024)) $threads"
}

# CPU time (clock ticks, user and system) of a process and its children.
cpu_ticks() {
  local pid ticks=0
  for pid in "$1" $(pgrep -P "$1" || true); do
    ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$ticks"
}

# run_wrk SCENARIO SERVER PID PORT CONNECTIONS [wrk options]: one line of results to results.tsv
# (requests/s, p99, errors, the load average before the run, server CPU in us per request).
run_wrk() {
  local scenario=$1 server=$2 pid=$3 port=$4 conns=$5 out
  shift 5
  out=$TMP/wrk.out
  local before cpu0 cpu1
  before=$(load)
  cpu0=$(cpu_ticks "$pid")
  wrk -t1 -c"$conns" -d"${DURATION}s" --latency "$@" "http://127.0.0.1:$port/" >"$out"
  cpu1=$(cpu_ticks "$pid")
  awk -v s="$scenario" -v srv="$server" -v l="$before" -v ticks=$((cpu1 - cpu0)) \
    -v hz="$(getconf CLK_TCK)" '
    function ms(t) {
      if (t ~ /us$/) return substr(t, 1, length(t) - 2) / 1000
      if (t ~ /ms$/) return substr(t, 1, length(t) - 2) + 0
      if (t ~ /s$/) return substr(t, 1, length(t) - 1) * 1000
      return t
    }
    /requests in/ { n = $1 }
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors:/ { errors = $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $NF }
    END {
      us = n > 0 ? ticks * 1e6 / hz / n : 0
      printf "%s\t%s\t%s\t%s\t%d\t%s\t%.1f\n", s, srv, rps, p99, errors, l, us
    }
  ' "$out" >>"$TMP/results.tsv"
  tail -n1 "$TMP/results.tsv" | sed 's/^/  /' >&2
}

# --- Scenarios A, B and C ------------------------------------------------------------------------
: >"$TMP/results.tsv"
start_lanvex
LANVEX_CLOSE=("$SERVER_PID" "$SERVER_PORT")
start_lanvex --defer-accept 0
LANVEX_NODEFER=("$SERVER_PID" "$SERVER_PORT")
start_lanvex --keep-alive
LANVEX_KEEP=("$SERVER_PID" "$SERVER_PORT")
start_nginx
NGINX_SERVER=("$SERVER_PID" "$SERVER_PORT")
NODEFER="lanvex --defer-accept 0"

# A short warm-up of each server so that the first run does not pay for cold caches.
for port in "${LANVEX_CLOSE[1]}" "${LANVEX_NODEFER[1]}" "${LANVEX_KEEP[1]}" "${NGINX_SERVER[1]}"; do
  wrk -t1 -c10 -d2s -H 'Connection: close' "http://127.0.0.1:$port/" >/dev/null
done

echo "A: connection per request, 50 connections" >&2
for ((i = 0; i < RUNS; i++)); do
  run_wrk A lanvex "${LANVEX_CLOSE[@]}" 50 -H 'Connection: close'
  run_wrk A "$NODEFER" "${LANVEX_NODEFER[@]}" 50 -H 'Connection: close'
  run_wrk A nginx "${NGINX_SERVER[@]}" 50 -H 'Connection: close'
done
echo "B: connection per request, 200 connections" >&2
for ((i = 0; i < RUNS; i++)); do
  run_wrk B lanvex "${LANVEX_CLOSE[@]}" 200 -H 'Connection: close'
  run_wrk B "$NODEFER" "${LANVEX_NODEFER[@]}" 200 -H 'Connection: close'
  run_wrk B nginx "${NGINX_SERVER[@]}" 200 -H 'Connection: close'
done
echo "C: keep-alive, 50 connections" >&2
for ((i = 0; i < RUNS; i++)); do
  run_wrk C lanvex "${LANVEX_KEEP[@]}" 50
  run_wrk C nginx "${NGINX_SERVER[@]}" 50
done
for pid in "${NGINX_SERVER[0]}" "${LANVEX_CLOSE[0]}" "${LANVEX_NODEFER[0]}" "${LANVEX_KEEP[0]}"; do
  stop_server "$pid"
done

# --- Scenario D ----------------------------------------------------------------------------------
# hold_idle PORT COUNT: starts the idle client and waits until it holds COUNT connections.
hold_idle() {
  local port=$1 count=$2 deadline=$((SECONDS + 150))
  rm -f "$TMP/hold" "$TMP/idle.out"
  mkfifo "$TMP/hold"
  python3 "$HERE/idle_clients.py" "$port" "$count" <"$TMP/hold" >"$TMP/idle.out" 2>&1 &
  IDLE_PID=$!
  PIDS+=("$IDLE_PID")
  exec 9>"$TMP/hold"
  until grep -q '^ready' "$TMP/idle.out"; do
    if ! kill -0 "$IDLE_PID" 2>/dev/null || ((SECONDS > deadline)); then
      echo "run.sh: the idle client failed: $(cat "$TMP/idle.out")" >&2
      return 1
    fi
    sleep 0.2
  done
}

release_idle() {
  exec 9>&-
  wait "$IDLE_PID" 2>/dev/null || true
  forget "$IDLE_PID"
}

: >"$TMP/idle.tsv"
for server in lanvex nginx; do
  echo "D: $server with $IDLE idle connections, then stopped with $STOP_CONNS open" >&2
  for ((i = 0; i < RUNS; i++)); do
    # Without the limits of lanvex-serve: the idle connections are held as long as the client
    # needs to open them all, and the stop is measured with all of them open.
    if [[ $server == lanvex ]]; then
      start_lanvex --keep-alive --max-connections 0 --header-timeout 0 --read-timeout 0
    else
      start_nginx
    fi
    if ((i == 0)); then
      l=$(load)
      hold_idle "$SERVER_PORT" "$IDLE"
      read -r rss threads < <(rss_and_threads "$SERVER_PID")
      release_idle
      printf 'rss\t%s\t%s\t%s\t%s\n' "$server" "$rss" "$threads" "$l" >>"$TMP/idle.tsv"
      echo "  RSS $rss MiB, $threads threads" >&2
    fi
    l=$(load)
    hold_idle "$SERVER_PORT" "$STOP_CONNS"
    stop_server "$SERVER_PID"
    release_idle
    printf 'stop\t%s\t%s\t%s\n' "$server" "$STOP_SECONDS" "$l" >>"$TMP/idle.tsv"
    echo "  stopped in $STOP_SECONDS s" >&2
  done
done

# --- Table ---------------------------------------------------------------------------------------
CPU_MODEL=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
python3 - "$TMP/results.tsv" "$TMP/idle.tsv" "$RESULTS" "$LABEL" "$DURATION" "$RUNS" "$IDLE" \
  "$STOP_CONNS" "$(nproc)" "${CPU_MODEL:-unknown CPU}" "$(uname -r)" "$("$NGINX" -v 2>&1)" \
  "$(wrk -v 2>&1 | head -n1 | awk '{print $1, $2}')" "$COMMAND" "$NOTE" <<'EOF'
import datetime
import re
import statistics
import sys

(results, idle, path, label, duration, runs, idle_n, stop_n, nproc, cpu, kernel, nginx_v,
 wrk_v, command, note) = sys.argv[1:]
rows = [line.rstrip("\n").split("\t") for line in open(results) if line.strip()]
idle_rows = [line.rstrip("\n").split("\t") for line in open(idle) if line.strip()]
med = statistics.median
loads = [float(r[5]) for r in rows] + [float(r[-1]) for r in idle_rows]
# wrk and the server under test account for about two of the load average on their own.
contended = bool(loads) and max(loads) > float(nproc) + 2

out = [f"## {label}\n"]
out.append(f"{datetime.datetime.now():%Y-%m-%d %H:%M}; machine: {nproc} CPUs ({cpu}), kernel "
           f"{kernel}; {nginx_v.strip()}, {wrk_v.strip()}; {runs} runs of {duration} s per server "
           f"and scenario, the servers alternating. Command: `{command}`.\n")
if note:
    out.append(note + "\n")
if contended:
    out.append(f"Taken under contention: the load average before the runs reached "
               f"{max(loads):.1f} on {nproc} CPUs (the benchmark alone makes about 2), so other "
               "work shared the cores; compare the ratios of this run, not its absolute figures.\n")
out.append("| scenario | server | req/s median | req/s min–max | p99 ms median | p99 min–max "
           "| errors | server CPU µs/req | load avg |")
out.append("|---|---|---|---|---|---|---|---|---|")
names = {"A": "A close, 50 conn", "B": "B close, 200 conn", "C": "C keep-alive, 50 conn"}
servers = []
for r in rows:
    if r[1] not in servers:
        servers.append(r[1])
figures = {}
for scenario in "ABC":
    for server in servers:
        mine = [r for r in rows if r[0] == scenario and r[1] == server]
        if not mine:
            continue
        rps = [float(r[2]) for r in mine]
        p99 = [float(r[3]) for r in mine]
        errors = sum(int(r[4]) for r in mine)
        run_loads = [float(r[5]) for r in mine]
        cpu_us = [float(r[6]) for r in mine]
        figures[scenario, server] = (med(rps), med(p99), errors)
        out.append(f"| {names[scenario]} | {server} | {med(rps):,.0f} | {min(rps):,.0f}–"
                   f"{max(rps):,.0f} | {med(p99):.2f} | {min(p99):.2f}–{max(p99):.2f} | "
                   f"{errors} | {med(cpu_us):.0f} | {min(run_loads):.1f}–{max(run_loads):.1f} |")
out.append("")
out.append("| scenario | server | req/s ÷ nginx | p99 ÷ nginx |")
out.append("|---|---|---|---|")
for scenario in "ABC":
    base = figures.get((scenario, "nginx"))
    for server in servers:
        mine = figures.get((scenario, server))
        if server == "nginx" or not mine or not base:
            continue
        out.append(f"| {scenario} | {server} | {mine[0] / base[0]:.2f} | {mine[1] / base[1]:.2f} |")
out.append("")
out.append(f"| D | server | RSS with {idle_n} idle | threads | stop with {stop_n} open, median "
           "(min–max) | load avg |")
out.append("|---|---|---|---|---|---|")
d_figures = {}
for server in ("lanvex", "nginx"):
    rss = [r for r in idle_rows if r[0] == "rss" and r[1] == server]
    stops = [float(r[2]) for r in idle_rows if r[0] == "stop" and r[1] == server]
    d_loads = [float(r[-1]) for r in idle_rows if r[1] == server]
    if not rss or not stops:
        continue
    d_figures[server] = (int(rss[0][2]), med(stops))
    out.append(f"| D | {server} | {rss[0][2]} MiB | {rss[0][3]} | {med(stops):.3f} s "
               f"({min(stops):.3f}–{max(stops):.3f}) | {min(d_loads):.1f}–{max(d_loads):.1f} |")
out.append("")

# The targets, for lanvex-serve with its defaults.
def ratio(scenario, index):
    mine, base = figures.get((scenario, "lanvex")), figures.get((scenario, "nginx"))
    return mine[index] / base[index] if mine and base else None

def verdict(value, ok):
    return "—" if value is None else ("met" if ok(value) else "not met")

targets = []
a_rps, a_p99, c_rps, b_p99 = ratio("A", 0), ratio("A", 1), ratio("C", 0), ratio("B", 1)
b_errors = figures.get(("B", "lanvex"), (0, 0, None))[2]
targets.append(("A req/s ≥ 0.8× nginx", a_rps, lambda v: v >= 0.8, "{:.2f}×"))
targets.append(("A p99 ≤ 1.5× nginx", a_p99, lambda v: v <= 1.5, "{:.2f}×"))
targets.append(("C req/s ≥ 0.8× nginx", c_rps, lambda v: v >= 0.8, "{:.2f}×"))
targets.append(("B no errors", b_errors, lambda v: v == 0, "{}"))
targets.append(("B p99 ≤ 2× nginx", b_p99, lambda v: v <= 2, "{:.2f}×"))
rss_mib, stop_s = d_figures.get("lanvex", (None, None))
targets.append((f"D {idle_n} idle ≤ 120 MiB", rss_mib, lambda v: v <= 120, "{} MiB"))
targets.append((f"D stop with {stop_n} open < 1 s", stop_s, lambda v: v < 1, "{:.3f} s"))
out.append("| target (lanvex-serve, defaults) | this run | |")
out.append("|---|---|---|")
for name, value, ok, fmt in targets:
    shown = "—" if value is None else fmt.format(value)
    out.append(f"| {name} | {shown} | {verdict(value, ok)} |")
out.append("")
out.append("Commands (PORT is the server's; lanvex-serve runs with its defaults but "
           "`--max-connections-per-address 0`, since all clients come from 127.0.0.1, and "
           "with `--defer-accept 0` for A and B, with `--keep-alive` for C):\n")
out.append(f"    wrk -t1 -c50 -d{duration}s --latency -H 'Connection: close' http://127.0.0.1:PORT/")
out.append(f"    wrk -t1 -c200 -d{duration}s --latency -H 'Connection: close' http://127.0.0.1:PORT/")
out.append(f"    wrk -t1 -c50 -d{duration}s --latency http://127.0.0.1:PORT/")
out.append(f"    bench/idle_clients.py PORT {idle_n}   # RSS (VmRSS, master and workers summed) "
           "and threads")
out.append(f"    bench/idle_clients.py PORT {stop_n}; kill -TERM SERVER   # time until it exited")
out.append("")
out.append("Server CPU is user and system time of the server's processes over the run, divided by "
           "the requests wrk completed.")
out.append("")
section = "\n".join(out)
print(section)

try:
    text = open(path).read()
except FileNotFoundError:
    text = "# Load benchmark results\n\nWritten by bench/run.sh.\n\n"
pattern = re.compile(r"^## " + re.escape(label) + r"\n.*?(?=^## |\Z)", re.M | re.S)
if pattern.search(text):
    text = pattern.sub(lambda _: section + "\n", text)
else:
    text = text.rstrip("\n") + "\n\n" + section + "\n"
open(path, "w").write(text)
EOF
