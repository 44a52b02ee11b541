#!/usr/bin/env bash
# The run command: installs what is missing, builds the release programs, starts the private
# PostgreSQL (build/pg-run) and runs lmProjectServer in the foreground on port 8181 with the
# project's own settings, log and storage folders under build/. Ctrl+C stops the server; the
# PostgreSQL cluster is stopped with it.
#
# LM_ADMIN_PASSWORD, when set before the first run (the database does not exist yet), becomes
# the password of the built-in Administrator account; otherwise that account keeps its
# built-in password digest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
scripts/build.sh release

pg_dir="$root/build/pg-run"
config="$root/build/run-config"
logs="$root/build/run-logs"
runtime="$root/build/run"
storage="$root/build/run-storage"
port=8181

eval "$(scripts/pg.sh start "$pg_dir")"
trap 'scripts/pg.sh stop "$pg_dir" >/dev/null 2>&1 || true' EXIT

mkdir -p "$config" "$logs" "$runtime" "$storage"
(
  umask 077  # the file holds the database password
  {
    echo "DBHost=$LM_DB_HOST"
    echo "DBPort=$LM_DB_PORT"
    echo "DBUser=$LM_DB_USER"
    echo "DBPassword=$LM_DB_PASSWORD"
    echo "LogPath=$logs/"
    echo "RuntimeDir=$runtime/"
    if [[ -n "${LM_ADMIN_PASSWORD:-}" ]]; then
      # A password digest: MD5 over the UTF-16LE bytes, 32 upper-case hexadecimal digits.
      digest="$(printf '%s' "$LM_ADMIN_PASSWORD" | iconv -f UTF-8 -t UTF-16LE | md5sum | cut -c1-32)"
      echo "AdminPasswordDigest=${digest^^}"
    fi
  } >"$config/lmProjectServer.conf"
)

cat <<EOF

Lumora Project Server
  connect to   host 127.0.0.1, port $port
  log in as    Admin (the built-in Administrator account)
  log          $logs/lmProjectServer-<dd-mm-yyyy>.log (also shown below)
  storage      $storage/
  settings     $config/lmProjectServer.conf
  stop         Ctrl+C

EOF
LM_CONFIG_DIR="$config" build/release/server/lmProjectServer -NOSERVICE "FILESERVERPORT:$port" \
  "STORAGEPATH:$storage/"
