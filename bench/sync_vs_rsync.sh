#!/usr/bin/env bash
# A sync push from one Release lmProjectServer (A) to another (B) on 127.0.0.1, beside
# `rsync -a --fsync` of the same contents into an empty rsync daemon module:
#   (a) one large file (default 1 GiB): push time vs rsync (goal: at least 0.8 of rsync's rate)
#   (b) 10,000 files of 4 KiB in 100 folders: push time vs rsync (the ratio is reported)
#   (c) the unchanged show pushed again: content bytes streamed (goal: 0)
#   (d) a new show sharing 90 % of its contents with (b): content bytes streamed (goal: the new 10 %)
# A push is timed from the end of the upload to A (whose finalisation queues the show) until A's
# queue is empty; the bytes come from A's log line of the run. Each of (a) and (b) runs twice on
# fresh servers and prints both runs.
# Needs a running private cluster: eval "$(scripts/pg.sh start build/pg-bench)"
#   bench/sync_vs_rsync.sh [large file in MiB, default 1024] [small files, default 10000]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
: "${LM_DB_PORT:?start the private cluster first: eval \"\$(scripts/pg.sh start build/pg-bench)\"}"
size_mib="${1:-1024}"
small_files="${2:-10000}"
build="${LM_BENCH_BUILD:-$root/build/bench-lmps}"
work="$(mktemp -d /var/tmp/lm_sync_XXXXXX)"
source "$root/bench/transfer_common.sh"
command -v rsync >/dev/null || { apt-get update -qq && apt-get install -y -qq rsync >/dev/null; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLM_TESTS=OFF >/dev/null
cmake --build "$build" --target lmProjectServer lmps -j "${LM_JOBS:-2}" >/dev/null
server_exe="$build/server/lmProjectServer"
lmps_exe="$build/client/lmps"

md5_utf16() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | md5sum | cut -c1-32 | tr a-f A-F; }
admin_digest="$(md5_utf16 bench)"
peer_digest="$(md5_utf16 'peer password')"
export LMPS_PASSWORD=bench

# One server in its own folder DIR (config, logs, storage) on PORT with database DB.
start_server() {
  local dir="$1" port="$2" db="$3"
  psql_db -d postgres -c "DROP DATABASE IF EXISTS $db"
  rm -rf "$dir"
  mkdir -p "$dir/config" "$dir/logs" "$dir/run" "$dir/storage"
  cat >"$dir/config/lmProjectServer.conf" <<CONF
DBHost=${LM_DB_HOST:-127.0.0.1}
DBPort=$LM_DB_PORT
DBUser=${LM_DB_USER:-postgres}
DBPassword=${LM_DB_PASSWORD:-}
LogPath=$dir/logs/
RuntimeDir=$dir/run/
AdminPasswordDigest=$admin_digest
CONF
  LM_CONFIG_DIR="$dir/config" "$server_exe" -NOSERVICE "STORAGEPATH:$dir/storage" \
    "FILESERVERPORT:$port" "DBNAME:$db" "MONITORPORT:$(free_port)" >"$dir/server.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 120); do
    grep -qs "Starting sync manager: Success." "$dir"/logs/* && return 0
    sleep 0.5
  done
  cat "$dir"/logs/* >&2
  exit 1
}

# A and B, B with the sync account, A with B as its peer in one group.
start_pair() {
  port_a="$(free_port)" port_b="$(free_port)"
  start_server "$work/a" "$port_a" lmbench_sync_a
  start_server "$work/b" "$port_b" lmbench_sync_b
  psql_db -d lmbench_sync_b -c "INSERT INTO roles (name, sync) VALUES ('sync', true)" \
    -c "INSERT INTO users (name, login, password) VALUES ('sync', 'sync', '$peer_digest')" \
    -c "INSERT INTO userroles (userid, roleid) SELECT u.id, r.id FROM users u, roles r WHERE u.login='sync' AND r.name='sync'"
  psql_db -d lmbench_sync_a -c "INSERT INTO syncservers (name, host, port, login, password) VALUES ('B', '127.0.0.1', $port_b, 'sync', '$peer_digest')" \
    -c "INSERT INTO syncgroups (guid, name) VALUES ('{$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')}', 'bench')" \
    -c "INSERT INTO syncgroupsvrlist (groupid, serverid) SELECT g.id, s.id FROM syncgroups g, syncservers s"
}

lmps_a() { "$lmps_exe" --host "127.0.0.1:$port_a" --user Admin --quiet "$@" >/dev/null; }

# A new show of A in the sync group.
new_show() {
  lmps_a create-show "$1"
  psql_db -d lmbench_sync_a -c "INSERT INTO showsynclist (showid, groupid) SELECT s.id, g.id FROM shows s, syncgroups g WHERE s.name='$1'"
}

# Seconds from now until A's queue is empty.
wait_pushed() {
  python3 - "$LM_DB_PORT" <<'PY'
import subprocess, sys, time
start = time.monotonic()
while True:
    out = subprocess.run(["psql", "-X", "-At", "-h", "127.0.0.1", "-p", sys.argv[1], "-U", "postgres",
                          "-d", "lmbench_sync_a", "-c", "SELECT count(*) FROM changedshows"],
                         capture_output=True, text=True).stdout.strip()
    if out == "0":
        break
    time.sleep(0.02)
print(f"{time.monotonic() - start:.3f}")
PY
}

# Contents and bytes streamed by the last run, from A's log.
last_push() { grep -h "Sync Manager: show .* pushed to" "$work"/a/logs/* | tail -n 1 | sed 's/.*pushed to B: //'; }

timed() {
  local start end
  start="$(date +%s.%N)"
  "$@" >/dev/null
  end="$(date +%s.%N)"
  python3 -c "print($end - $start)"
}

make_tree() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, count, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(first, first + count):
    folder = os.path.join(root, f"folder{i % 100:03d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"file{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(4096))
PY
}

rsync_port="$(free_port)"
start_rsync_daemon "$rsync_port"
sleep 1

mkdir -p "$work/large" "$work/tree"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/large/file.bin"
make_tree "$work/tree" "$small_files" 0
sync

for run in 1 2; do
  for pid in "${pids[@]:1}"; do kill "$pid" 2>/dev/null || true; done
  sleep 1
  pids=("${pids[0]}")
  start_pair
  head -c 16 /dev/urandom | dd of="$work/large/file.bin" bs=16 count=1 conv=notrunc status=none
  # (a) the large file
  new_show large
  lmps_a upload large p "$work/large"
  a_push="$(wait_pushed)"
  a_bytes="$(last_push)"
  rm -rf "$work/rsync/"*
  sync
  a_rsync="$(timed rsync -a --fsync "$work/large/" "rsync://127.0.0.1:$rsync_port/up/large/")"
  # (b) the small files
  new_show small
  lmps_a upload small p "$work/tree"
  b_push="$(wait_pushed)"
  b_bytes="$(last_push)"
  rm -rf "$work/rsync/tree"
  sync
  b_rsync="$(timed rsync -a --fsync "$work/tree/" "rsync://127.0.0.1:$rsync_port/up/tree/")"
  # (c) the unchanged show again
  lmps_a edit-show small --client again
  c_push="$(wait_pushed)"
  c_bytes="$(last_push)"
  # (d) 90 % shared with (b): the tree's first 90 % and new files for the rest
  rm -rf "$work/shared"
  mkdir -p "$work/shared"
  (cd "$work/tree" && find . -type f | sort | head -n "$((small_files * 9 / 10))" | cpio -pdm --quiet "$work/shared")
  make_tree "$work/shared" "$((small_files / 10))" "$small_files"
  new_show shared
  lmps_a upload shared p "$work/shared"
  d_push="$(wait_pushed)"
  d_bytes="$(last_push)"
  python3 - "$run" "$size_mib" "$small_files" "$a_push" "$a_rsync" "$b_push" "$b_rsync" <<'PY'
import sys
run, mib, n, ap, ar, bp, br = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), *map(float, sys.argv[4:])
print(f"run {run}: (a) {mib:.0f} MiB file: push {ap:.2f} s ({mib/ap:.1f} MiB/s), rsync --fsync {ar:.2f} s ({mib/ar:.1f} MiB/s), push/rsync throughput {ar/ap:.2f} (goal >= 0.8)")
print(f"run {run}: (b) {n:.0f} files of 4 KiB: push {bp:.2f} s ({n/bp:,.0f} files/s), rsync --fsync {br:.2f} s ({n/br:,.0f} files/s), push/rsync throughput {br/bp:.2f}")
PY
  echo "run $run: (a) sent: $a_bytes"
  echo "run $run: (b) sent: $b_bytes"
  echo "run $run: (c) unchanged show again: $c_push s; last push line: $c_bytes"
  echo "run $run: (d) 90 % shared ($((small_files / 10)) new files of 4 KiB = $((small_files / 10 * 4096)) bytes): $d_push s; sent: $d_bytes"
done
for db in lmbench_sync_a lmbench_sync_b; do psql_db -d postgres -c "DROP DATABASE IF EXISTS $db" || true; done
