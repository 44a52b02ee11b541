# Sourced by the transfer benchmarks: the reference servers, on 127.0.0.1 only.
#   start_rsync_daemon WORK PORT   an rsync daemon whose module "up" is WORK/rsync
#   start_nginx WORK PORT          nginx serving WORK/www with sendfile (pid in WORK/nginx/)
# Both add what they start to the caller's `pids` array or pid file, which its clean-up stops.

start_rsync_daemon() {
  local work="$1" port="$2"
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
  local work="$1" port="$2"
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
