#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests and the run command.
#   scripts/pg.sh start DIR [PORT]   create (when needed) and start the cluster kept in DIR
#   scripts/pg.sh stop DIR           stop it
#   scripts/pg.sh restart DIR        restart the running cluster (fast shutdown: sessions end)
#   scripts/pg.sh query DIR DB SQL   run SQL in database DB of the running cluster and print
#                                    the rows unaligned, fields separated by '|'
# `start` prints shell lines to eval on stdout:
#   export LM_DB_HOST=127.0.0.1 LM_DB_PORT=<port> LM_DB_USER=postgres LM_DB_PASSWORD=<pw> LM_PG_DATA=<dir>
# Progress goes to stderr. The cluster listens on 127.0.0.1 only, TCP logins need a password
# (scram-sha-256), and the postgres role's password is LM_DB_PASSWORD (default the built-in one).
# The unix socket lives in DIR and is reachable only by root and postgres.
# The cluster is durable (every commit reaches the disk) unless LM_PG_FAST=1 is set when it
# starts: the tests set it, trading durability they do not need for speed.
set -euo pipefail

usage() { echo "usage: $0 start DIR [PORT] | stop DIR | restart DIR | query DIR DB SQL" >&2; exit 2; }
note() { echo "pg.sh: $*" >&2; }

[[ $# -ge 2 ]] || usage
cmd="$1"
dir="$(realpath -m "$2")"
want_port="${3:-}"
data="$dir/data"
password="${LM_DB_PASSWORD:-harbormoss274}"

pg_bin() {
  local bin
  bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  [[ -n "$bin" && -x "$bin/initdb" ]] && echo "$bin"
}

as_postgres() { runuser -u postgres -- "$@"; }

ensure_installed() {
  if ! pg_bin >/dev/null; then
    note "installing postgresql"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq --no-install-recommends postgresql >&2
  fi
}

# The postgres user must be able to walk down to DIR.
make_reachable() {
  mkdir -p "$dir"
  chown postgres:postgres "$dir"
  chmod 0700 "$dir"
  local p
  p="$(dirname "$dir")"
  while [[ "$p" != "/" ]]; do
    if ! as_postgres test -x "$p"; then
      note "allowing postgres to traverse $p"
      chmod o+x "$p"
    fi
    p="$(dirname "$p")"
  done
}

port_in_use() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

free_port() {
  local p
  for ((p = 15432; p < 15632; p++)); do
    if ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  note "no free port in 15432-15631"
  return 1
}

configured_port() { sed -n "s/^port = \([0-9]*\).*/\1/p" "$data/postgresql.conf" | tail -n 1; }

is_running() { as_postgres "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; }

print_exports() {
  echo "export LM_DB_HOST=127.0.0.1 LM_DB_PORT=$(configured_port) LM_DB_USER=postgres" \
    "LM_DB_PASSWORD=$(printf '%q' "$password") LM_PG_DATA=$(printf '%q' "$dir")"
}

init_cluster() {
  note "creating a cluster in $data"
  local pwfile="$dir/.pw"
  ( umask 077; printf '%s\n' "$password" >"$pwfile" )
  chown postgres:postgres "$pwfile"
  # initdb's report and its advice on starting the server are not for the user: they are shown
  # only when it fails.
  if ! as_postgres "$bin/initdb" -D "$data" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 --pwfile="$pwfile" >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    rm -f "$pwfile"
    note "initdb failed"
    exit 1
  fi
  rm -f "$pwfile"
  cat >>"$data/postgresql.conf" <<EOF
# Private cluster of the Lumora tests.
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
unix_socket_permissions = 0700
max_connections = 200
EOF
}

# The durability settings follow LM_PG_FAST on every start.
apply_durability() {
  sed -i '/^fsync = /d;/^synchronous_commit = /d;/^full_page_writes = /d' "$data/postgresql.conf"
  if [[ "${LM_PG_FAST:-0}" == 1 ]]; then
    printf 'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n' >>"$data/postgresql.conf"
  fi
}

set_port() {
  local port="$1"
  sed -i '/^port = /d' "$data/postgresql.conf"
  echo "port = $port" >>"$data/postgresql.conf"
}

psql_local() {
  as_postgres "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$(configured_port)" -U postgres \
    -d postgres "$@"
}

start() {
  ensure_installed
  bin="$(pg_bin)"
  make_reachable
  [[ -f "$data/PG_VERSION" ]] || init_cluster
  if is_running; then
    note "already running on port $(configured_port)"
    print_exports
    return 0
  fi
  local port="$want_port"
  if [[ -z "$port" ]]; then
    port="$(configured_port)"
    if [[ -z "$port" ]] || port_in_use "$port"; then port="$(free_port)"; fi
  fi
  set_port "$port"
  apply_durability
  note "starting on 127.0.0.1:$port$([[ "${LM_PG_FAST:-0}" == 1 ]] && echo ', fast, not durable')"
  as_postgres "$bin/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 start >&2
  local i
  for ((i = 0; i < 60; i++)); do
    if as_postgres "$bin/pg_isready" -q -h "$dir" -p "$port"; then break; fi
    sleep 1
  done
  as_postgres "$bin/pg_isready" -q -h "$dir" -p "$port" || { note "not ready after 60 s"; exit 1; }
  # The password follows LM_DB_PASSWORD on every start; apostrophes are doubled for the literal.
  printf "ALTER ROLE postgres PASSWORD '%s';\n" "${password//\'/\'\'}" | psql_local
  print_exports
}

stop() {
  bin="$(pg_bin)" || { note "postgresql is not installed"; return 0; }
  if [[ -f "$data/PG_VERSION" ]] && is_running; then
    note "stopping the cluster in $data"
    as_postgres "$bin/pg_ctl" -D "$data" -m fast -w -t 60 stop >&2
  fi
}

# Ends every session at once and starts again on the same port and settings; waits until the
# cluster accepts connections.
restart() {
  bin="$(pg_bin)" || { note "postgresql is not installed"; exit 1; }
  is_running || { note "no running cluster in $data"; exit 1; }
  note "restarting the cluster in $data"
  as_postgres "$bin/pg_ctl" -D "$data" -l "$dir/server.log" -m fast -w -t 60 restart >&2
  as_postgres "$bin/pg_isready" -q -t 60 -h "$dir" -p "$(configured_port)"
}

query() {
  [[ $# -eq 2 ]] || usage
  bin="$(pg_bin)" || { note "postgresql is not installed"; exit 1; }
  psql_local -t -A -d "$1" -c "$2"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  restart) restart ;;
  query) shift 2; query "$@" ;;
  *) usage ;;
esac
