#!/usr/bin/env bash
# A new user's first run, end to end: an ordinary user makes a fresh clone and runs
# scripts/run.sh, which builds the two programs and starts lanvex-serve (there is no display
# here) on the default port 80. First without sudo rights: run.sh says why the programs cannot
# bind low ports and lanvex-serve names the ways out; then with sudo rights: run.sh grants the
# capability and the server answers on port 80. Needs root (CI) to make the user. Each run is in
# a network namespace of its own: loopback only, and ports below 1024 kept for root there
# whatever the machine allows.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NAME=lanvex-newuser
WAIT=10    # seconds a request may take
START=180  # seconds run.sh may take to build (when needed) and start the server

fail() { echo "check-first-run: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || fail "needs root, to make the user"
"$ROOT/scripts/install-deps.sh" --package >/dev/null

WORK=""
SERVER_PID=""
cleanup() {
  if [[ -n "$SERVER_PID" ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -f "/etc/sudoers.d/$NAME"
  if id "$NAME" >/dev/null 2>&1; then userdel --remove "$NAME" 2>/dev/null || true; fi
  if [[ -n "$WORK" ]]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT
cleanup  # a user left by an interrupted run
WORK="$(mktemp -d)"
useradd --create-home --shell /bin/bash "$NAME"
HOME_DIR="$(getent passwd "$NAME" | cut -d: -f6)"
CLONE="$HOME_DIR/lanvex"
# Copied objects, not hard links: the user then owns every file of the clone.
git clone -q --no-hardlinks "$ROOT" "$CLONE"
chown -R "$NAME:" "$CLONE"
echo "fresh clone at $CLONE ($(git -C "$ROOT" log -1 --format=%h)), user $NAME"

# The user's run of scripts/run.sh with the given arguments, in a new network namespace, as a
# login of theirs would have it: their home, the usual PATH, no display.
RUN=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh
     setpriv --reuid="$NAME" --regid="$NAME" --init-groups
     env -i HOME="$HOME_DIR" USER="$NAME" LOGNAME="$NAME" LANG=C.UTF-8
     PATH=/usr/local/bin:/usr/bin:/bin "$CLONE/scripts/run.sh")

echo "-- without sudo rights (this run builds the programs)"
STATUS=0
"${RUN[@]}" >"$WORK/out" 2>"$WORK/err" </dev/null || STATUS=$?
grep -v '^\[' "$WORK/err" | grep -v '^sudo:' | tail -n 5 || true
cat "$WORK/out"
((STATUS == 1)) || fail "lanvex-serve should exit 1 on port 80 without rights, not $STATUS"
grep -q '^run.sh: could not let the programs listen on ports below 1024 (.*); choose a port from 1024 up' "$WORK/out" \
  || fail "run.sh did not say why low ports are refused"
grep -qx 'lanvex-serve: Could not bind socket. Permission denied: ports below 1024 need administrator rights.' "$WORK/err" \
  || fail "lanvex-serve did not report the refused port"
grep -q "^lanvex-serve: to use ports below 1024 as an ordinary user, run once: sudo setcap cap_net_bind_service=+ep $CLONE/build/app/lanvex-serve (or choose a port from 1024 up, e.g. --port 8080)\$" "$WORK/err" \
  || fail "lanvex-serve did not name the ways out"

echo "-- with sudo rights"
echo "$NAME ALL=(ALL) NOPASSWD: ALL" >"/etc/sudoers.d/$NAME"
chmod 0440 "/etc/sudoers.d/$NAME"
"${RUN[@]}" >"$WORK/out" 2>"$WORK/err" </dev/null &
SERVER_PID=$!
deadline=$((SECONDS + START))
until grep -q '^listening on 0.0.0.0:' "$WORK/out" || ! kill -0 "$SERVER_PID" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "scripts/run.sh started nothing in $START s"
  sleep 0.2
done
cat "$WORK/out"
if grep -q '^run.sh: gave lanvex and lanvex-serve the capability cap_net_bind_service (sudo setcap), so that they may listen on port 80 without root.$' "$WORK/out"; then
  grep -qx 'listening on 0.0.0.0:80' "$WORK/out" || fail "not listening on port 80"
  for program in lanvex lanvex-serve; do
    /usr/sbin/getcap "$CLONE/build/app/$program" | grep -q cap_net_bind_service \
      || fail "$program lacks the capability"
  done
  BODY="$(nsenter --net="/proc/$SERVER_PID/ns/net" curl -sS --max-time "$WAIT" http://127.0.0.1:80/)" \
    || fail "no answer on port 80"
  [[ "$BODY" == "Success!" ]] || fail "port 80 answered '$BODY'"
  echo "fetched '$BODY' from port 80, served by $NAME"
  kill -TERM "$SERVER_PID"
  wait "$SERVER_PID" || fail "lanvex-serve did not exit 0 on SIGTERM"
  SERVER_PID=""
else
  # A file system without file capabilities: run.sh must say so and go on, and a higher port
  # must work.
  wait "$SERVER_PID" || true
  SERVER_PID=""
  cat "$WORK/err" >&2
  grep -q '^run.sh: could not let the programs listen on ports below 1024' "$WORK/out" \
    || fail "run.sh neither granted the capability nor said why not"
  echo "file capabilities do not work here: checked that run.sh says so; now the higher port it names"
  "${RUN[@]}" --port 8080 >"$WORK/out" 2>"$WORK/err" </dev/null &
  SERVER_PID=$!
  deadline=$((SECONDS + START))
  until grep -q '^listening on 0.0.0.0:8080' "$WORK/out"; do
    ((SECONDS < deadline)) && kill -0 "$SERVER_PID" 2>/dev/null || fail "--port 8080 did not start"
    sleep 0.1
  done
  BODY="$(nsenter --net="/proc/$SERVER_PID/ns/net" curl -sS --max-time "$WAIT" http://127.0.0.1:8080/)"
  [[ "$BODY" == "Success!" ]] || fail "port 8080 answered '$BODY'"
  kill -TERM "$SERVER_PID"; wait "$SERVER_PID" || true; SERVER_PID=""
fi
echo "check-first-run: all checks passed"
