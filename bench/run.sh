#!/usr/bin/env bash
# Load benchmarks of lanvex-serve, with fibers and with a thread per connection, beside nginx on
# loopback; see bench/README.md.
#
#   bench/run.sh [LABEL]
#
# Writes the tables to stdout and into bench/RESULTS.md under "## LABEL" (default "Latest run"),
# replacing an earlier section of that name and keeping every other one.
#
# Knobs (environment):
#   BENCH_DURATION      seconds per wrk run (10)
#   BENCH_RUNS          rounds per scenario, every server once per round (3)
#   BENCH_IDLE          idle kept-alive connections for memory and the first stop (10000)
#   BENCH_STOP_CONNS    connections open at the second stop (1000)
#   BENCH_SLOW          slow clients holding an unfinished head (19000, fewer if the
#                       descriptor limit forces it)
#   BENCH_TRACE_SECONDS seconds of load while strace counts system calls (3)
#   BENCH_COUNTED       requests per callgrind run (2000)
#   BENCH_PARTS         parts to run, of: load calls instructions idle slow (all)
#   BENCH_BUILD_DIR     build directory (build-bench)
#   BENCH_SERVE         a lanvex-serve to use instead of building one
#   BENCH_RESULTS       the results file (bench/RESULTS.md)
#   BENCH_NOTE          a sentence written under the heading, e.g. what else ran
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$HERE")
LABEL=${1:-Latest run}
DURATION=${BENCH_DURATION:-10}
RUNS=${BENCH_RUNS:-3}
IDLE=${BENCH_IDLE:-10000}
STOP_CONNS=${BENCH_STOP_CONNS:-1000}
SLOW=${BENCH_SLOW:-19000}
TRACE_SECONDS=${BENCH_TRACE_SECONDS:-3}
COUNTED=${BENCH_COUNTED:-2000}
PARTS=" ${BENCH_PARTS:-load calls instructions idle slow} "
BUILD=${BENCH_BUILD_DIR:-$REPO/build-bench}
RESULTS=${BENCH_RESULTS:-$HERE/RESULTS.md}
NOTE=${BENCH_NOTE:-}
CLIENTS=50         # clients of A, C, E and of the counted runs
MANY_CLIENTS=200   # clients of B
START_TIMEOUT=10   # seconds for a server to listen (valgrind: 12 times as long)
STOP_TIMEOUT=60    # seconds from SIGTERM until a server is killed and its stop marked failed
# The crowd of slow clients must stay within the header time-out of both servers (60 s) while
# it is held: opening it takes a few seconds, then two wrk runs.
SLOW_DURATION=$((DURATION < 20 ? DURATION : 20))
SERVERS=(nginx fiber thread)

# --- Tools ---------------------------------------------------------------------------------------
NGINX=$(command -v nginx || true)
[[ -z $NGINX && -x /usr/sbin/nginx ]] && NGINX=/usr/sbin/nginx
if ! command -v wrk >/dev/null || ! command -v strace >/dev/null ||
  ! command -v valgrind >/dev/null || [[ -z $NGINX ]]; then
  SUDO=""
  [[ $(id -u) != 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends wrk strace valgrind nginx-light ||
    $SUDO apt-get install -y -qq --no-install-recommends wrk strace valgrind nginx
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
fi

SERVE=${BENCH_SERVE:-}
if [[ -z $SERVE ]]; then
  cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DLANVEX_BUILD_APP=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target lanvex-serve >/dev/null
  SERVE=$BUILD/app/lanvex-serve
fi

# The servers and the clients that hold connections need a descriptor for each.
ulimit -n "$(ulimit -Hn)"
NOFILE=$(ulimit -n)
if ((NOFILE < IDLE + 1000)); then
  echo "run.sh: the descriptor limit $NOFILE is too small for $IDLE connections" >&2
  exit 1
fi
SLOW_NOTE=""
if ((SLOW + 500 > NOFILE)); then
  SLOW_NOTE="The descriptor hard limit here is $NOFILE, so the crowd is $((NOFILE - 500)) slow \
clients, not $SLOW."
  SLOW=$((NOFILE - 500))
fi
COMMAND="bench/run.sh${1:+ \"$1\"} (BENCH_DURATION=$DURATION BENCH_RUNS=$RUNS BENCH_IDLE=$IDLE \
BENCH_STOP_CONNS=$STOP_CONNS BENCH_SLOW=$SLOW BENCH_TRACE_SECONDS=$TRACE_SECONDS \
BENCH_COUNTED=$COUNTED BENCH_PARTS=\"$(echo $PARTS)\")"

TMP=$(mktemp -d /tmp/lanvex-bench.XXXXXX)
chmod 711 "$TMP"  # nginx's workers (nobody, when started by root) write their profiles below
PIDS=()
cleanup() {
  local pid
  exec 9>&- 2>/dev/null || true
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

part() { [[ $PARTS == *" $1 "* ]]; }
load() { cut -d' ' -f1 /proc/loadavg; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
  local port=$1 deadline=$((SECONDS + $2))
  until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1).close()" \
    2>/dev/null; do
    ((SECONDS < deadline)) || { echo "run.sh: nothing listens on $port" >&2; return 1; }
    sleep 0.1
  done
}

# end_process PID SIGNAL SECONDS: sends SIGNAL and waits at most SECONDS for the process to end,
# then kills it. Sets END_RC (the exit status; 137 when it had to be killed). Polls instead of
# "wait -n", which loses track of a child that ended first; sends SIGNAL again every second
# (a signal valgrind's emulation dropped must not hang the run; a second stop request is
# harmless to both servers). Runs in this shell: only the parent shell can wait for its child.
running() { [[ -e /proc/$1 ]] && [[ $(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) != Z ]]; }
end_process() {
  local pid=$1 t0=$SECONDS next=1
  kill "-$2" "$pid" 2>/dev/null || true
  while running "$pid" && ((SECONDS - t0 < $3)); do
    if ((SECONDS - t0 >= next)); then
      kill "-$2" "$pid" 2>/dev/null || true
      next=$((next + 1))
    fi
    sleep 0.005
  done
  if running "$pid"; then
    echo "run.sh: process $pid did not end within $3 s of SIG$2; killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  END_RC=0
  wait "$pid" 2>/dev/null || END_RC=$?
  forget "$pid"
}

# start_server SERVER MODE [lanvex-serve options]: SERVER is nginx, fiber or thread, MODE close
# (lanvex-serve with its defaults) or keep (with --keep-alive; nginx serves both alike). Sets
# SERVER_PID, SERVER_PORT and SERVER_LOG (its access lines). With WRAP set the server runs
# under that command (valgrind). Every client comes from 127.0.0.1, so lanvex-serve runs
# without the per-address limit (at most 128 connections from one address by default): the
# figures are the server's, not one address's share.
WRAP=()
start_server() {
  local server=$1 mode=$2 timeout=$START_TIMEOUT dir
  shift 2
  ((${#WRAP[@]} == 0)) || timeout=$((START_TIMEOUT * 12))
  dir=$(mktemp -d "$TMP/$server.XXXXXX")
  if [[ $server == nginx ]]; then
    SERVER_PORT=$(free_port)
    SERVER_TLS_PORT=$(free_port)
    sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$SERVER_PORT|g" -e "s|@NOFILE@|$NOFILE|g" \
      -e "s|@TLSPORT@|$SERVER_TLS_PORT|g" -e "s|@CERT@|$CERT|g" -e "s|@KEY@|$KEY|g" \
      -e "s|@CONNS@|$((NOFILE - 100))|g" "$HERE/nginx.conf.in" >"$dir/nginx.conf"
    "${WRAP[@]}" "$NGINX" -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" \
      -g 'daemon off;' 2>>"$TMP/server.err" &
    SERVER_PID=$!
    PIDS+=("$SERVER_PID")
    SERVER_LOG=$dir/nginx-access.log
    wait_port "$SERVER_PORT" "$timeout"
    return
  fi
  local deadline=$((SECONDS + timeout)) options=(--scheduler "$server")
  [[ $mode == keep ]] && options+=(--keep-alive)
  SERVER_LOG=$dir/serve.out
  "${WRAP[@]}" "$SERVE" --port 0 --max-connections-per-address 0 "${options[@]}" "$@" \
    >"$SERVER_LOG" 2>>"$TMP/server.err" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  SERVER_PORT=""
  while [[ -z $SERVER_PORT ]]; do
    SERVER_PORT=$(sed -n 's/^listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$SERVER_LOG" 2>/dev/null |
      head -n1 || true)
    ((SECONDS < deadline)) || { echo "run.sh: lanvex-serve did not start" >&2; return 1; }
    [[ -n $SERVER_PORT ]] || sleep 0.05
  done
}

# stop_server PID: SIGTERM; STOP_SECONDS is the time until the process has ended ("failed" when
# it did not end by itself within STOP_TIMEOUT).
stop_server() {
  local t0 t1
  t0=$(date +%s%N)
  end_process "$1" TERM "${2:-$STOP_TIMEOUT}"
  t1=$(date +%s%N)
  if ((END_RC == 137)); then
    STOP_SECONDS=failed
  else
    STOP_SECONDS=$(python3 -c "print(f'{($t1 - $t0) / 1e9:.3f}')")
  fi
}

# Requests a server answered: its access lines with status 200.
access_lines() { grep -c '" 200 ' "$1" || true; }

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

# mode_args MODE: MODE_ARGS is the wrk option of a mode (connection per request or kept alive).
mode_args() {
  MODE_ARGS=()
  [[ $1 == close ]] && MODE_ARGS=(-H 'Connection: close')
  return 0
}

# run_wrk SCENARIO PROTOCOL SERVER PID PORT CONNECTIONS SECONDS [wrk options]: one line of
# results to load.tsv (requests/s, p99, errors, the load average before the run, server CPU in
# us per request).
run_wrk() {
  local scenario=$1 protocol=$2 server=$3 pid=$4 port=$5 conns=$6 seconds=$7 out before cpu0 cpu1
  shift 7
  out=$TMP/wrk.out
  before=$(load)
  cpu0=$(cpu_ticks "$pid")
  wrk -t1 -c"$conns" -d"${seconds}s" --latency "$@" "$protocol://127.0.0.1:$port/" >"$out"
  cpu1=$(cpu_ticks "$pid")
  awk -v s="$scenario" -v proto="$protocol" -v srv="$server" -v l="$before" \
    -v ticks=$((cpu1 - cpu0)) -v hz="$(getconf CLK_TCK)" '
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
      printf "%s\t%s\t%s\t%s\t%s\t%d\t%s\t%.1f\n", s, proto, srv, rps, p99, errors, l, us
    }
  ' "$out" >>"$TMP/load.tsv"
  tail -n1 "$TMP/load.tsv" | sed 's/^/  /' >&2
}

# hold_clients PORT COUNT [--unfinished]: starts idle_clients.py and waits until it holds COUNT
# connections; release_clients lets it go and sets ENDED (those the server ended meanwhile).
hold_clients() {
  local port=$1 count=$2 deadline=$((SECONDS + 150))
  shift 2
  rm -f "$TMP/hold" "$TMP/clients.out"
  mkfifo "$TMP/hold"
  python3 "$HERE/idle_clients.py" "$port" "$count" "$@" <"$TMP/hold" >"$TMP/clients.out" 2>&1 &
  CLIENTS_PID=$!
  PIDS+=("$CLIENTS_PID")
  exec 9>"$TMP/hold"
  until grep -q '^ready' "$TMP/clients.out"; do
    if ! kill -0 "$CLIENTS_PID" 2>/dev/null || ((SECONDS > deadline)); then
      echo "run.sh: the client failed: $(cat "$TMP/clients.out")" >&2
      return 1
    fi
    sleep 0.2
  done
}

release_clients() {
  exec 9>&-
  end_process "$CLIENTS_PID" 0 60
  ENDED=$(sed -n 's/^ended //p' "$TMP/clients.out")
  ENDED=${ENDED:-unknown}
}

# --- HTTPS rows ----------------------------------------------------------------------------------
# One ECDSA P-256 certificate and key for every server: nginx serves them on its second port
# (`ssl_protocols TLSv1.2 TLSv1.3`), each lanvex-serve on a --tls-port of its own.
CERT=$TMP/cert.pem
KEY=$TMP/key.pem
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout "$KEY" -out "$CERT" \
  2>/dev/null
chmod 644 "$KEY"  # nginx's workers (nobody) read it

# run_https_load ROUND: the HTTPS rows of a round through run_wrk with the protocol https: A (a
# connection, and so a handshake, per request) and C (kept alive), every server once. The tables
# compare each server with nginx of the same protocol.
run_https_load() {
  local server
  mode_args close
  for server in "${SERVERS[@]}"; do
    run_wrk A https "$server" "${PID_OF[$server/close]}" "${TLS_PORT_OF[$server/close]}" \
      "$CLIENTS" "$DURATION" "${MODE_ARGS[@]}"
  done
  for server in "${SERVERS[@]}"; do
    run_wrk C https "$server" "${PID_OF[$server/keep]}" "${TLS_PORT_OF[$server/keep]}" \
      "$CLIENTS" "$DURATION"
  done
}

# --- A, B, C: load ------------------------------------------------------------------------------
: >"$TMP/load.tsv"
declare -A PID_OF PORT_OF TLS_PORT_OF
if part load; then
  for server in "${SERVERS[@]}"; do
    for mode in close keep; do
      [[ $server == nginx && $mode == keep ]] && continue
      if [[ $server == nginx ]]; then
        start_server "$server" "$mode"
      else
        SERVER_TLS_PORT=$(free_port)
        start_server "$server" "$mode" --tls-port "$SERVER_TLS_PORT" --cert "$CERT" --key "$KEY"
      fi
      PID_OF[$server/$mode]=$SERVER_PID
      PORT_OF[$server/$mode]=$SERVER_PORT
      TLS_PORT_OF[$server/$mode]=$SERVER_TLS_PORT
    done
  done
  PID_OF[nginx/keep]=${PID_OF[nginx/close]}
  PORT_OF[nginx/keep]=${PORT_OF[nginx/close]}
  TLS_PORT_OF[nginx/keep]=${TLS_PORT_OF[nginx/close]}
  # A short warm-up of each server so that the first round does not pay for cold caches.
  for key in "${!PORT_OF[@]}"; do
    mode_args "${key#*/}"
    wrk -t1 -c10 -d1s "${MODE_ARGS[@]}" "http://127.0.0.1:${PORT_OF[$key]}/" >/dev/null
  done
  mode_args close
  for ((i = 0; i < RUNS; i++)); do
    echo "A, B, C, round $((i + 1)) of $RUNS" >&2
    for server in "${SERVERS[@]}"; do
      run_wrk A http "$server" "${PID_OF[$server/close]}" "${PORT_OF[$server/close]}" \
        "$CLIENTS" "$DURATION" "${MODE_ARGS[@]}"
    done
    for server in "${SERVERS[@]}"; do
      run_wrk B http "$server" "${PID_OF[$server/close]}" "${PORT_OF[$server/close]}" \
        "$MANY_CLIENTS" "$DURATION" "${MODE_ARGS[@]}"
    done
    for server in "${SERVERS[@]}"; do
      run_wrk C http "$server" "${PID_OF[$server/keep]}" "${PORT_OF[$server/keep]}" \
        "$CLIENTS" "$DURATION"
    done
    run_https_load "$i"
  done
  for key in "${!PID_OF[@]}"; do
    [[ $key == nginx/keep ]] || stop_server "${PID_OF[$key]}"
  done
fi

# --- System calls per request ---------------------------------------------------------------------
# strace -c -f attached to the server (nginx: its workers) for one wrk run of TRACE_SECONDS;
# the requests are the access lines written meanwhile.
: >"$TMP/calls.tsv"
if part calls; then
  for mode in close keep; do
    for server in "${SERVERS[@]}"; do
      echo "system calls: $server, $mode" >&2
      start_server "$server" "$mode"
      mode_args "$mode"
      wrk -t1 -c10 -d1s "${MODE_ARGS[@]}" "http://127.0.0.1:$SERVER_PORT/" >/dev/null
      traced=("$SERVER_PID")
      [[ $server == nginx ]] && mapfile -t traced < <(pgrep -P "$SERVER_PID")
      sleep 0.5
      l=$(load)
      before=$(access_lines "$SERVER_LOG")
      strace -c -f -o "$TMP/strace.out" $(printf -- '-p %s ' "${traced[@]}") 2>"$TMP/strace.err" &
      strace_pid=$!
      PIDS+=("$strace_pid")
      deadline=$((SECONDS + 10))
      # One line per process it attached to, with all of its threads.
      until (($(grep -c attached "$TMP/strace.err" || true) >= ${#traced[@]})); do
        ((SECONDS < deadline)) || { echo "run.sh: strace did not attach" >&2; exit 1; }
        sleep 0.1
      done
      wrk -t1 -c"$CLIENTS" -d"${TRACE_SECONDS}s" --timeout 10s "${MODE_ARGS[@]}" \
        "http://127.0.0.1:$SERVER_PORT/" >/dev/null
      sleep 0.5 # the access lines of the last requests
      requests=$(($(access_lines "$SERVER_LOG") - before))
      end_process "$strace_pid" INT 30
      stop_server "$SERVER_PID"
      python3 - "$mode" "$server" "$requests" "$l" "$TMP/strace.out" >>"$TMP/calls.tsv" <<'EOF'
import re, sys
mode, server, requests, load, path = sys.argv[1:]
calls = {}
for line in open(path):
    m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
    if m and m.group(2) != "total":
        calls[m.group(2)] = int(m.group(1))
print("\t".join([mode, server, requests, str(sum(calls.values())), load] +
                ["%s=%d" % kv for kv in sorted(calls.items(), key=lambda kv: -kv[1])]))
EOF
      tail -n1 "$TMP/calls.tsv" | cut -f1-4 | sed 's/^/  /' >&2
    done
  done
fi

# --- Instructions per request ---------------------------------------------------------------------
# callgrind over the whole server (nginx: master and workers) for COUNTED requests, less a run
# with none (start-up and stop); the requests are its access lines.
: >"$TMP/instructions.tsv"
if part instructions; then
  for mode in close keep; do
    for server in "${SERVERS[@]}"; do
      for n in 0 "$COUNTED"; do
        echo "instructions: $server, $mode, $n requests" >&2
        out=$(mktemp -d "$TMP/callgrind.XXXXXX")
        # nginx started by root runs its workers as nobody, who must be able to write here.
        chmod 777 "$out"
        l=$(load)
        WRAP=(valgrind -q --tool=callgrind "--callgrind-out-file=$out/callgrind.out.%p")
        start_server "$server" "$mode"
        WRAP=()
        if ((n > 0)); then
          mode_args "$mode"
          # wrk stops once the server has written COUNTED access lines (a script's stop is not
          # seen by wrk while every connection is kept alive); at most 120 s.
          wrk -t1 -c"$CLIENTS" -d120s --timeout 30s "${MODE_ARGS[@]}" \
            "http://127.0.0.1:$SERVER_PORT/" >/dev/null &
          wrk_pid=$!
          PIDS+=("$wrk_pid")
          deadline=$((SECONDS + 120))
          while (($(access_lines "$SERVER_LOG") < n && SECONDS < deadline)); do sleep 0.05; done
          end_process "$wrk_pid" INT 30
          sleep 0.5
        fi
        requests=$(access_lines "$SERVER_LOG")
        stop_server "$SERVER_PID" $((STOP_TIMEOUT * 4))
        # One file per process (nginx: master and workers), each with its totals.
        total=0
        for file in "$out"/callgrind.out.*; do
          total=$((total + $(awk '/^summary:/ {s = $2} /^totals:/ {t = $2} END {print t ? t : s + 0}' "$file")))
        done
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$mode" "$server" "$n" "$requests" "$total" "$l" \
          >>"$TMP/instructions.tsv"
        tail -n1 "$TMP/instructions.tsv" | sed 's/^/  /' >&2
      done
    done
  done
fi

# --- D: idle connections, memory and stop ---------------------------------------------------------
# lanvex-serve without its limits: the idle connections are held as long as the client needs to
# open them all, and the stop is measured with all of them open.
: >"$TMP/idle.tsv"
if part idle; then
  D_OPTIONS=(--max-connections 0 --header-timeout 0 --read-timeout 0)
  for ((i = 0; i < RUNS; i++)); do
    for server in "${SERVERS[@]}"; do
      echo "D: $server, $IDLE idle, stopped; then stopped with $STOP_CONNS open (round $((i + 1)))" >&2
      start_server "$server" keep "${D_OPTIONS[@]}"
      l=$(load)
      hold_clients "$SERVER_PORT" "$IDLE"
      read -r rss threads < <(rss_and_threads "$SERVER_PID")
      stop_server "$SERVER_PID"
      release_clients
      printf 'idle\t%s\t%s\t%s\t%s\t%s\n' "$server" "$rss" "$threads" "$STOP_SECONDS" "$l" \
        >>"$TMP/idle.tsv"
      echo "  RSS $rss MiB, $threads threads; stopped in $STOP_SECONDS s" >&2
      start_server "$server" keep "${D_OPTIONS[@]}"
      l=$(load)
      hold_clients "$SERVER_PORT" "$STOP_CONNS"
      stop_server "$SERVER_PID"
      release_clients
      printf 'few\t%s\t\t\t%s\t%s\n' "$server" "$STOP_SECONDS" "$l" >>"$TMP/idle.tsv"
      echo "  with $STOP_CONNS open: stopped in $STOP_SECONDS s" >&2
    done
  done
fi

# --- E: slow clients ------------------------------------------------------------------------------
# SLOW clients each hold an unfinished request head while wrk measures others, against runs
# without them on the same server. lanvex-serve gets a connection limit above the crowd.
: >"$TMP/slow.tsv"
if part slow; then
  for ((i = 0; i < RUNS; i++)); do
    for server in "${SERVERS[@]}"; do
      echo "E: $server without and with $SLOW slow clients (round $((i + 1)))" >&2
      start_server "$server" keep --max-connections $((SLOW + 400))
      for mode in close keep; do
        mode_args "$mode"
        run_wrk "E0 $mode" http "$server" "$SERVER_PID" "$SERVER_PORT" "$CLIENTS" \
          "$SLOW_DURATION" "${MODE_ARGS[@]}"
      done
      l=$(load)
      hold_clients "$SERVER_PORT" "$SLOW" --unfinished
      read -r rss threads < <(rss_and_threads "$SERVER_PID")
      for mode in close keep; do
        mode_args "$mode"
        run_wrk "E1 $mode" http "$server" "$SERVER_PID" "$SERVER_PORT" "$CLIENTS" \
          "$SLOW_DURATION" "${MODE_ARGS[@]}"
      done
      release_clients
      stop_server "$SERVER_PID"
      printf '%s\t%s\t%s\t%s\t%s\n' "$server" "$ENDED" "$rss" "$threads" "$l" >>"$TMP/slow.tsv"
      echo "  crowd ended by the server: $ENDED; RSS $rss MiB, $threads threads" >&2
    done
  done
fi

# --- Tables --------------------------------------------------------------------------------------
CPU_MODEL=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
python3 "$HERE/report.py" "$TMP" "$RESULTS" "$LABEL" <<EOF
{"duration": $DURATION, "slow_duration": $SLOW_DURATION, "runs": $RUNS, "idle": $IDLE,
 "stop_conns": $STOP_CONNS, "slow": $SLOW, "trace_seconds": $TRACE_SECONDS,
 "counted": $COUNTED, "clients": $CLIENTS, "many_clients": $MANY_CLIENTS,
 "nproc": $(nproc), "cpu": $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "${CPU_MODEL:-unknown CPU}"),
 "kernel": "$(uname -r)", "nginx": "$("$NGINX" -v 2>&1 | sed 's/^nginx version: //')",
 "wrk": "$(wrk -v 2>&1 | head -n1 | awk '{print $1, $2}')",
 "strace": "$(strace -V | head -n1)", "valgrind": "$(valgrind --version)",
 "command": $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$COMMAND"),
 "note": $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$NOTE"),
 "slow_note": $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$SLOW_NOTE")}
EOF
