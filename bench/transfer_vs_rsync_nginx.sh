#!/usr/bin/env bash
# Throughput of one 1 GiB file over loopback: uploaded with "rxfile" and downloaded with
# "txfile" through a Release lmProjectServer (transfer_bench), beside an rsync daemon upload
# with --fsync and a curl download from nginx with sendfile, all on 127.0.0.1 and the same
# file. Each side runs three times after a warm-up run; the best run counts. Prints both rates
# and the ratios (goals: upload >= 1.0 of rsync, download >= 0.8 of nginx).
# Needs the private cluster: eval "$(scripts/pg.sh start build/pg-test)". Installs rsync and
# nginx with apt-get when they are missing.
#   bench/transfer_vs_rsync_nginx.sh [size in MiB, default 1024]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
: "${LM_DB_PORT:?start the private cluster first: eval \"\$(scripts/pg.sh start build/pg-test)\"}"
size_mib="${1:-1024}"
build="${LM_BENCH_BUILD:-$root/build/bench-transfer}"
work="$(mktemp -d /var/tmp/lm_transfer_XXXXXX)"
source "$root/bench/transfer_common.sh"
install_references

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLM_BENCH=ON -DLM_TESTS=OFF >/dev/null
cmake --build "$build" --target lmProjectServer transfer_bench -j "${LM_JOBS:-2}" >/dev/null
server_exe="$(find "$build" -name lmProjectServer -type f -perm -u+x | head -n 1)"
bench_exe="$(find "$build" -name transfer_bench -type f -perm -u+x | head -n 1)"

port="$(free_port)" rsync_port="$(free_port)" nginx_port="$(free_port)"
db=lmbench_transfer
start_project_server "$server_exe" "$port" "$db"

revision="{$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')}"
psql_db -d "$db" -c "INSERT INTO shows (name) VALUES ('bench')" \
  -c "INSERT INTO projects (showid, name) SELECT id, 'bench' FROM shows WHERE name='bench'" \
  -c "INSERT INTO projectrevs (guid, projectid, revision) SELECT '$revision', id, 1 FROM projects"

file="$work/www/file.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
bytes="$(stat -c %s "$file")"
sync  # the new file's pages reach the disk before anything is timed

start_rsync_daemon "$rsync_port"
start_nginx "$nginx_port"

best() { python3 -c "import sys; print(max(map(float, sys.argv[1:])))" "$@"; }
ours_up=() ours_down=() rsync_up=() nginx_down=()
# Run 0 warms up and is not counted: the first upload of a run (rxfile goes first) measured
# about half the rate of the later ones on the same server, whatever the code did; the cause
# (fresh page cache or disk blocks in the VM) was not pinned down.
for run in 0 1 2 3; do
  # Each run stores the content anew (an upload of a content already stored is not moved).
  find "$work/storage" -mindepth 1 -maxdepth 1 -name '[0-9A-F]' -exec rm -rf {} +
  sync
  read -r _ up _ down < <("$bench_exe" "$port" "$revision" "$file")
  rm -f "$work/rsync/file.bin"
  sync
  start="$(date +%s.%N)"
  rsync --fsync --whole-file "$file" "rsync://127.0.0.1:$rsync_port/up/file.bin"
  end="$(date +%s.%N)"
  rs="$(python3 -c "print($bytes / 1048576 / ($end - $start))")"
  ng="$(curl -fsS -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nginx_port/file.bin")"
  ng="$(python3 -c "print($ng / 1048576)")"
  printf 'run %d: rxfile %.1f MiB/s, rsync --fsync %.1f MiB/s | txfile %.1f MiB/s, nginx sendfile %.1f MiB/s\n' \
    "$run" "$up" "$rs" "$down" "$ng"
  [ "$run" -eq 0 ] && continue
  ours_up+=("$up") ours_down+=("$down") rsync_up+=("$rs") nginx_down+=("$ng")
done
python3 - "$(best "${ours_up[@]}")" "$(best "${rsync_up[@]}")" "$(best "${ours_down[@]}")" \
  "$(best "${nginx_down[@]}")" "$size_mib" <<'PY'
import sys
up, rs, down, ng, size = map(float, sys.argv[1:])
print(f"{size:.0f} MiB file, best of 3")
print(f"upload:   rxfile {up:,.1f} MiB/s, rsync daemon --fsync {rs:,.1f} MiB/s, ratio {up / rs:.2f} (goal >= 1.0)")
print(f"download: txfile {down:,.1f} MiB/s, nginx sendfile + curl {ng:,.1f} MiB/s, ratio {down / ng:.2f} (goal >= 0.8)")
PY
kill "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true
psql_db -d postgres -c "DROP DATABASE IF EXISTS $db"
