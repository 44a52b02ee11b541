# Sourced by the transfer benchmarks, which set `work` (their scratch folder) and use the
# private cluster of scripts/pg.sh (LM_DB_*). Everything listens on 127.0.0.1 only.
#   install_references               rsync, curl and nginx when missing (apt-get)
#   free_port                        a free TCP port
#   psql_db ARGS...                  psql on the private cluster
#   start_project_server EXE PORT DB [CONFIG LINES...]
#                                    lmProjectServer on a fresh database DB, storage in
#                                    WORK/storage, waiting until it has started
#   start_rsync_daemon PORT          an rsync daemon whose module "up" is WORK/rsync
#   start_nginx PORT                 nginx serving WORK/www with sendfile
# What they start is stopped by the EXIT trap set here, which also removes WORK.

pids=()
cleanup_transfer_bench() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  sleep 1
  rm -rf "$work"
}
trap cleanup_transfer_bench EXIT
mkdir -p "$work/www" "$work/rsync"  # what nginx serves; rsync's module

install_references() {
  local need=()
  command -v rsync >/dev/null || need+=(rsync)
  command -v curl >/dev/null || need+=(curl)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
  if [ "${#need[@]}" -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

export PGPASSWORD="${LM_DB_PASSWORD:-}"
psql_db() { psql -X -q -v ON_ERROR_STOP=1 -h "${LM_DB_HOST:-127.0.0.1}" -p "$LM_DB_PORT" -U "${LM_DB_USER:-postgres}" "$@"; }

start_project_server() {
  local exe="$1" port="$2" db="$3"
  shift 3
  psql_db -d postgres -c "DROP DATABASE IF EXISTS $db"
  mkdir -p "$work/config" "$work/logs" "$work/run" "$work/storage"
  {
    echo "DBHost=${LM_DB_HOST:-127.0.0.1}"
    echo "DBPort=$LM_DB_PORT"
    echo "DBUser=${LM_DB_USER:-postgres}"
    echo "DBPassword=${LM_DB_PASSWORD:-}"
    echo "LogPath=$work/logs/"
    echo "RuntimeDir=$work/run/"
    for line in "$@"; do echo "$line"; done
  } >"$work/config/lmProjectServer.conf"
  LM_CONFIG_DIR="$work/config" "$exe" -NOSERVICE "STORAGEPATH:$work/storage" \
    "FILESERVERPORT:$port" "DBNAME:$db" "MONITORPORT:$(free_port)" >"$work/server.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 120); do
    grep -qs "Starting sync manager: Success." "$work"/logs/* && break
    sleep 0.5
  done
  grep -qs "Starting sync manager: Success." "$work"/logs/* || { cat "$work"/logs/* >&2; exit 1; }
}

start_rsync_daemon() {
  local port="$1"
  cat >"$work/rsyncd.conf" <<CONF
use chroot = no
uid = $(id -u)
gid = $(id -g)
pid file = $work/rsyncd.pid
[up]
  path = $work/rsync
  read only = no
CONF
  rsync --daemon --no-detach --address=127.0.0.1 --port="$port" --config="$work/rsyncd.conf" &
  pids+=($!)
}

start_nginx() {
  local port="$1"
  local nginx_bin
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
user $(id -un);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf"
  sleep 1
}
