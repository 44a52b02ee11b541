#!/usr/bin/env bash
# The run command (scripts/run.sh) as a user meets it, with its own private PostgreSQL in a
# scratch folder and a free port:
#   1. a fresh run prints a generated password once, keeps it root-only, and a login with it
#      works; the server answers on 127.0.0.1 and not on another address of the machine
#      (127.0.0.2); initdb's advice is not shown; SIGTERM to the script stops the server and
#      PostgreSQL: no process left, both ports free;
#   2. the next run does not print the password again and it still works; SIGINT stops all;
#   3. LM_ADMIN_PASSWORD sets another password and the file that would mislead goes.
# Usage: run_script_test.sh <lmProjectServer> <lmps>. Needs root (PostgreSQL runs as postgres).
set -uo pipefail
server_exe="$1"
lmps_exe="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/lm_run_XXXXXX)"
passed=0
failed=0
run_pid=""

check() {
  local what="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}

cleanup() {
  [[ -n "$run_pid" ]] && kill -TERM "$run_pid" 2>/dev/null
  "$root/scripts/pg.sh" stop "$work/pg-run" >/dev/null 2>&1
  [[ -n "${LM_KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT

port_free() { ! ss -Hltn "sport = :$1" | grep -q .; }
# The server's port: in no state at all (an outgoing connection's local port blocks a bind
# too), and below the kernel's range for outgoing connections, so that the many connections
# the other tests open meanwhile cannot take it before the server binds it.
port_unused() { ! ss -Htan "sport = :$1" | grep -q .; }
port=""
for ((p = 20000 + RANDOM % 12000, i = 0; i < 200; ++p, ++i)); do
  if port_unused "$p"; then port="$p"; break; fi
done
[[ -n "$port" ]] || { echo "no free port" >&2; exit 1; }

# Job control, so that the script started in the background still receives SIGINT.
set -m

# How many start results the server's log shows.
started() { cat "$work"/run-logs/*.log 2>/dev/null | grep -c "Starting sync manager: "; }

# Starts run.sh (extra environment in "$@") and waits (bounded) for the server's start result.
start_run() {
  local out="$1"
  shift
  local before
  before="$(started)"
  env "$@" LM_RUN_DIR="$work" LM_RUN_PORT="$port" LM_RUN_SERVER="$server_exe" \
    "$root/scripts/run.sh" >"$out" 2>&1 &
  run_pid=$!
  local i
  for ((i = 0; i < 240; i++)); do
    (($(started) > before)) && return 0
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.5
  done
  cat "$out" >&2
  return 1
}

# Sends the signal to run.sh and waits (bounded) for it to end.
stop_run() {
  kill "-$1" "$run_pid"
  local i
  for ((i = 0; i < 120; i++)); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.5
  done
  wait "$run_pid" 2>/dev/null
  ! kill -0 "$run_pid" 2>/dev/null && run_pid=""
}

nothing_left() {
  local pg_port
  pg_port="$(sed -n 's/^DBPort=//p' "$work/run-config/lmProjectServer.conf")"
  ! pgrep -f "FILESERVERPORT:$port" >/dev/null && ! pgrep -f "$work/pg-run/data" >/dev/null &&
    port_free "$port" && port_free "$pg_port"
}

lmps() { "$lmps_exe" --host "$1" --connect-timeout 2 shows >/dev/null 2>&1 <<<"" ; }
logs_in() { LMPS_PASSWORD="$1" lmps "127.0.0.1:$port"; }

# 1. A fresh run.
check "first start" start_run "$work/first.txt"
password="$(sed -n 's/^  password     \([A-Za-z0-9]*\)$/\1/p' "$work/first.txt")"
check "the banner shows a generated password" test -n "$password"
check "the password is kept root-only" \
  test "$(stat -c '%a %U' "$work/run-config/admin-password")" == "600 root"
check "the kept password is the shown one" \
  test "$(head -n 1 "$work/run-config/admin-password")" == "$password"
check "a login with it works" logs_in "$password"
check "the built-in password is gone" bash -c "! LMPS_PASSWORD=QUILP '$lmps_exe' --host 127.0.0.1:$port shows >/dev/null 2>&1"
check "not reachable on another address" \
  bash -c "! LMPS_PASSWORD='$password' '$lmps_exe' --host 127.0.0.2:$port --connect-timeout 2 shows >/dev/null 2>&1"
check "initdb's advice is hidden" bash -c "! grep -q 'You can now start the database server' '$work/first.txt'"
check "SIGTERM stops the run command" stop_run TERM
check "SIGTERM leaves no process and frees both ports" nothing_left

# 2. The next run keeps the password and does not show it.
check "second start" start_run "$work/second.txt"
check "the password is not shown again" bash -c "! grep -q -- '$password' '$work/second.txt'"
check "the banner says where it is" grep -q "password     in $work/run-config/admin-password" \
  "$work/second.txt"
check "the password still works" logs_in "$password"
check "SIGINT stops the run command" stop_run INT
check "SIGINT leaves no process and frees both ports" nothing_left

# 3. A chosen password replaces it.
check "third start" start_run "$work/third.txt" LM_ADMIN_PASSWORD="chosen one"
check "the chosen password works" logs_in "chosen one"
check "the generated one no longer does" bash -c "! LMPS_PASSWORD='$password' '$lmps_exe' --host 127.0.0.1:$port shows >/dev/null 2>&1"
check "the misleading file is gone" test ! -e "$work/run-config/admin-password"
check "third stop" stop_run TERM
check "nothing left after the third run" nothing_left

echo "run.sh: $passed passed, $failed failed"
((failed == 0))
