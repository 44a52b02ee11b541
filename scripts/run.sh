#!/usr/bin/env bash
# The run command: installs what is missing, builds the release programs, starts the private
# PostgreSQL (build/pg-run) and runs lmProjectServer on port 8181 with the project's own
# settings, log and storage folders under build/. Ctrl+C, SIGINT or SIGTERM to this script stop
# the server; the PostgreSQL cluster is stopped after it, however the script ends.
#
# The Administrator's password (login Admin):
#   - LM_ADMIN_PASSWORD, when set, becomes the password on this start;
#   - otherwise, while the catalogue is new or still has the built-in password, a random one is
#     generated, printed once and kept in build/run-config/admin-password (mode 0600, root only);
#   - otherwise it stays what it is.
# LM_LISTEN_ADDRESS: the address the server listens on; default 127.0.0.1 (this machine only),
# 0.0.0.0 for every interface.
# For the tests of this script: LM_RUN_DIR (instead of build/) holds the folders below,
# LM_RUN_PORT replaces 8181, and LM_RUN_SERVER names an lmProjectServer to run instead of
# installing and building the release one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Until the server runs, a stop request ends the script (and the EXIT trap stops PostgreSQL).
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -z "${LM_RUN_SERVER:-}" ]]; then
  # Qt 6 and fonts for the administration program, lmPSManager, built with the release.
  export LM_WITH_QT=1
  scripts/install-deps.sh
  scripts/build.sh release
fi

run_dir="${LM_RUN_DIR:-$root/build}"
pg_dir="$run_dir/pg-run"
config="$run_dir/run-config"
logs="$run_dir/run-logs"
runtime="$run_dir/run"
storage="$run_dir/run-storage"
password_file="$config/admin-password"
port="${LM_RUN_PORT:-8181}"
listen="${LM_LISTEN_ADDRESS:-127.0.0.1}"
database=lmProjectServer
builtin_digest=7C0E5D13B2A9F64E8D21C7B05A3F9E62
server=("${LM_RUN_SERVER:-$root/build/release/server/lmProjectServer}")

eval "$(scripts/pg.sh start "$pg_dir")"
trap 'scripts/pg.sh stop "$pg_dir" >/dev/null 2>&1 || true' EXIT

mkdir -p "$config" "$logs" "$runtime" "$storage"
chmod 0700 "$config"
(
  umask 077  # the file holds the database password
  {
    echo "DBHost=$LM_DB_HOST"
    echo "DBPort=$LM_DB_PORT"
    echo "DBUser=$LM_DB_USER"
    echo "DBPassword=$LM_DB_PASSWORD"
    echo "LogPath=$logs/"
    echo "RuntimeDir=$runtime/"
    echo "ListenAddress=$listen"
  } >"$config/lmProjectServer.conf"
)
export LM_CONFIG_DIR="$config"

# A password digest as the catalogue keeps it: MD5 over UTF-16LE, 32 upper-case hex digits.
digest_of() {
  local digest
  digest="$(printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | md5sum | cut -c1-32)"
  echo "${digest^^}"
}

# The Administrator's stored digest; empty while the catalogue does not exist.
stored_digest() {
  if [[ -z "$(scripts/pg.sh query "$pg_dir" postgres \
    "SELECT 1 FROM pg_database WHERE datname='$database'")" ]]; then
    return 0
  fi
  scripts/pg.sh query "$pg_dir" "$database" "SELECT password FROM users WHERE id=1"
}

# Sets the Administrator's password (creating the catalogue when it is new).
set_password() {
  printf '%s\n' "$1" | "${server[@]}" -SETPASSWORD >/dev/null
}

password_line=""
if [[ -n "${LM_ADMIN_PASSWORD:-}" ]]; then
  set_password "$LM_ADMIN_PASSWORD"
  rm -f "$password_file"
  password_line="the one in LM_ADMIN_PASSWORD"
else
  stored="$(stored_digest)"
  if [[ -z "$stored" || "$stored" == "$builtin_digest" ]]; then
    generated="$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
    generated="${generated:0:16}"
    (umask 077; printf '%s\n' "$generated" >"$password_file")
    set_password "$generated"
    password_line="$generated
               (shown this once; kept in $password_file, readable by root only)"
  elif [[ -s "$password_file" && "$(digest_of "$(head -n 1 "$password_file")")" == "$stored" ]]; then
    password_line="in $password_file (readable by root only)"
  else
    # The password was changed since it was generated: the file would mislead.
    rm -f "$password_file"
    password_line="the one you set (LM_ADMIN_PASSWORD or lmProjectServer -SETPASSWORD)"
  fi
fi

if [[ "$listen" == 0.0.0.0 ]]; then
  connect_to="host 127.0.0.1 (or any address of this machine), port $port"
  reach="every network interface"
else
  connect_to="host $listen, port $port"
  reach="$listen only$([[ "$listen" == 127.* ]] && echo ': this machine')"
fi

cat <<EOF

Lumora Project Server
  connect to   $connect_to
  listening on $reach (LM_LISTEN_ADDRESS=0.0.0.0 for every interface)
  log in as    Admin
  password     $password_line
  client       build/release/client/lmps --help
  manager      build/release/manager/lmPSManager (connect to the host above, log in as Admin)
  log          $logs/lmProjectServer-<dd-mm-yyyy>.log (also shown below)
  storage      $storage/
  settings     $config/lmProjectServer.conf
  stop         Ctrl+C, or kill -TERM $$

EOF

# The server runs as a child that this script waits for, so that a stop request to the script
# reaches it; the EXIT trap stops PostgreSQL once it has ended.
server_pid=""
forward_stop() { [[ -n "$server_pid" ]] && kill -TERM "$server_pid" 2>/dev/null || true; }
trap forward_stop INT TERM
"${server[@]}" -NOSERVICE "FILESERVERPORT:$port" "STORAGEPATH:$storage/" &
server_pid=$!
status=0
while true; do
  wait "$server_pid" && status=0 || status=$?
  # A wait ended by a trapped signal leaves the server running: wait again.
  kill -0 "$server_pid" 2>/dev/null || break
done
exit "$status"
