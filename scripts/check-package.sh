#!/usr/bin/env bash
# Builds the Debian package and checks it as an administrator would meet it: lintian, then
# installed with apt-get: every program hardened, the desktop entry, the manual pages and the
# unit are valid, the programs got the capability for low ports, lanvex-serve answers on a port
# the system chose (checked with the installed lanvex-check too) and on port 80 as an
# unprivileged user, and the package removes cleanly. Needs root (CI).
# Loopback only: the port-80 run happens in a network namespace of its own.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WAIT=10  # seconds any step may take

fail() { echo "check-package: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || fail "needs root, to install the package"

WORK="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  if [[ -n "$SERVER_PID" ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
  if dpkg-query -W -f='${Status}' lanvex 2>/dev/null | grep -q "install ok installed"; then
    apt-get purge -y -qq lanvex >/dev/null || true
  fi
}
trap cleanup EXIT

DEB="$("$ROOT/scripts/package.sh" | tail -n1)"
echo "package: $DEB"
dpkg-deb --field "$DEB" Package Version Depends

echo "-- lintian"
LINTIAN_STATUS=0
lintian --fail-on error "$DEB" >"$WORK/lintian" 2>&1 || LINTIAN_STATUS=$?
grep -v 'root privileges is not recommended' "$WORK/lintian" || true
((LINTIAN_STATUS == 0)) || fail "lintian reports errors"

echo "-- apt-get install"
export DEBIAN_FRONTEND=noninteractive
(cd "$(dirname "$DEB")" && apt-get install -y -qq "./$(basename "$DEB")" >/dev/null)

echo "-- the installed files"
for f in /usr/bin/lanvex /usr/bin/lanvex-serve /usr/bin/lanvex-check; do
  [[ -x "$f" ]] || fail "$f is missing"
done
desktop-file-validate /usr/share/applications/lanvex.desktop || fail "desktop entry is not valid"
for page in lanvex lanvex-serve lanvex-check; do
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -E UTF-8 -l \
    "/usr/share/man/man1/$page.1.gz" 2>&1 >"$WORK/$page.txt")" || fail "man cannot show $page(1)"
  [[ -z "$warnings" ]] || fail "man warns about $page(1): $warnings"
done
# The pages made from --help must name every option that the program itself lists.
for program in lanvex-serve lanvex-check; do
  for option in $("/usr/bin/$program" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
    grep -qF -- "$option" "$WORK/$program.txt" || fail "$program(1) lacks $option"
  done
  grep -qF "$("/usr/bin/$program" --version)" "$WORK/$program.txt" \
    || fail "$program(1) is not of this version"
done
echo "-- hardening-check"
# Every program the package installs, so one added later is checked too. Control-flow
# protection is not asked for: Debian 12's C start-up objects carry no IBT/SHSTK marking, so no
# program linked here can show it (Debian's own programs do not either).
mapfile -t PROGRAMS < <(dpkg -L lanvex | grep -E '^/usr/s?bin/[^/]+$')
((${#PROGRAMS[@]} >= 2)) || fail "the package installs ${#PROGRAMS[@]} programs, not lanvex and lanvex-serve"
for program in "${PROGRAMS[@]}"; do
  hardening-check --nocfprotection "$program" || fail "$program is not hardened (above)"
  # libstdc++'s own checks (_GLIBCXX_ASSERTIONS) call its failure report when one fails.
  [[ $(readelf --dyn-syms --wide "$program") == *__glibcxx_assert_fail* ]] \
    || fail "$program was built without libstdc++ assertions"
  echo " libstdc++ assertions: yes"
done
UNIT=/lib/systemd/system/lanvex-serve.service
[[ -f "$UNIT" ]] || fail "$UNIT is missing"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$UNIT" || fail "systemd-analyze verify finds faults in the unit"
  systemd-analyze security --offline=true "$UNIT" 2>/dev/null | tail -n1 || true
else
  echo "systemd-analyze is not installed: the unit is checked by lintian only"
fi
if [[ -e /etc/systemd/system/multi-user.target.wants/lanvex-serve.service ]]; then
  fail "the service was enabled by the installation"
fi

# Starts lanvex-serve in the background with stdout to $WORK/out; waits for its IPv4 line and
# sets PORT. Arguments: the command.
start_server() {
  : >"$WORK/out"
  "$@" >"$WORK/out" 2>"$WORK/err" &
  SERVER_PID=$!
  local deadline=$((SECONDS + WAIT))
  until grep -q '^listening on 0.0.0.0:' "$WORK/out"; do
    if ! kill -0 "$SERVER_PID" 2>/dev/null || ((SECONDS > deadline)); then
      cat "$WORK/out" "$WORK/err" >&2
      fail "lanvex-serve did not start: $*"
    fi
    sleep 0.1
  done
  PORT="$(sed -n 's/^listening on 0\.0\.0\.0://p' "$WORK/out" | head -n1)"
  cat "$WORK/out"
}
stop_server() {
  kill -TERM "$SERVER_PID"
  wait "$SERVER_PID" || fail "lanvex-serve did not exit 0 on SIGTERM"
  SERVER_PID=""
}
# Arguments: a command prefix to run curl with (may be empty), then the URL.
expect_message() {
  local body
  body="$("$@" -sS --max-time "$WAIT")" || fail "no answer from $*"
  [[ "$body" == "Success!" ]] || fail "answer from ${*: -1} was '$body'"
  echo "fetched '$body' from ${*: -1}"
}

echo "-- /usr/bin/lanvex-serve --port 0, checked with curl and /usr/bin/lanvex-check"
start_server /usr/bin/lanvex-serve --port 0
expect_message curl "http://127.0.0.1:$PORT/"
expect_message curl "http://[::1]:$PORT/"
/usr/bin/lanvex-check --text 'Success!' "127.0.0.1:$PORT" "[::1]:$PORT" >"$WORK/check" \
  || fail "lanvex-check did not reach the installed lanvex-serve (exit $?)"
cat "$WORK/check"
[[ $(grep -c ': reachable: Lanvex answered "Success!" in [0-9]* ms, the text expected$' \
  "$WORK/check") == 2 ]] || fail "lanvex-check did not say that both addresses answered"
stop_server
STATUS=0
/usr/bin/lanvex-check "127.0.0.1:$PORT" >"$WORK/check" || STATUS=$?
cat "$WORK/check"
((STATUS == 3)) || fail "lanvex-check should exit 3 for a port where nothing listens, not $STATUS"

echo "-- port 80 as an unprivileged user, in a network namespace of its own"
if getcap /usr/bin/lanvex-serve | grep -q cap_net_bind_service; then
  start_server unshare --net sh -c 'ip link set lo up && exec setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/lanvex-serve'
  [[ "$PORT" == 80 ]] || fail "listening on $PORT, not 80"
  expect_message nsenter --net="/proc/$SERVER_PID/ns/net" curl "http://127.0.0.1:80/"
  stop_server
else
  echo "the file system here keeps no file capabilities: checking the way out that lanvex-serve names"
  if unshare --net sh -c 'ip link set lo up && exec setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/lanvex-serve' 2>"$WORK/err"; then
    fail "lanvex-serve bound port 80 without the capability"
  fi
  cat "$WORK/err"
  grep -q -- '--port 8080' "$WORK/err" || fail "no hint after the refused port"
fi

echo "-- apt-get remove and purge"
apt-get remove -y -qq lanvex >/dev/null
[[ ! -e /usr/bin/lanvex-serve ]] || fail "/usr/bin/lanvex-serve is still there after removal"
apt-get purge -y -qq lanvex >/dev/null
echo "check-package: all checks passed"
