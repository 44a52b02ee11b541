#!/usr/bin/env bash
# lmps, the command-line client, against a Release lmProjectServer beside its references, all on
# 127.0.0.1 with the same data; every time is the whole command, start to exit:
#   (a) upload of one large file (default 1 GiB)      vs an rsync daemon upload with --fsync
#   (b) download of it into a folder                 vs curl from nginx (sendfile) into a file
#   (c) first upload of 10,000 files of 4 KiB in 100 folders vs rsync into an empty module, with
#       --fsync (as durable as the server) and without
#   (d) the same tree again as a new revision (every content known) vs an rsync no-change run
#   (e) once at the end: first upload of 100,000 files of 1 KiB, its time and the server's peak
#       memory (VmHWM)
# Each measurement runs three times (LM_BENCH_RUNS) after a warm-up run (not counted); the best run counts. Every run of (a)
# and (c) uploads contents the server has not seen (the large file's first bytes change, the tree
# is written anew), so that nothing is skipped as known.
# Needs a running private cluster; for figures that hold in production use a durable one:
#   eval "$(scripts/pg.sh start build/pg-bench)"
#   bench/lmps_vs_rsync_nginx.sh [large file in MiB, default 1024] [small files, default 10000]
#                                [files of (e), default 100000; 0 leaves (e) out]
# Installs rsync, nginx and curl with apt-get when they are missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
: "${LM_DB_PORT:?start the private cluster first: eval \"\$(scripts/pg.sh start build/pg-bench)\"}"
size_mib="${1:-1024}"
small_files="${2:-10000}"
tiny_files="${3:-100000}"
runs="${LM_BENCH_RUNS:-3}"
build="${LM_BENCH_BUILD:-$root/build/bench-lmps}"
work="$(mktemp -d /var/tmp/lm_lmps_XXXXXX)"
source "$root/bench/transfer_common.sh"
install_references

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLM_TESTS=OFF >/dev/null
cmake --build "$build" --target lmProjectServer lmps -j "${LM_JOBS:-2}" >/dev/null
server_exe="$build/server/lmProjectServer"
lmps_exe="$build/client/lmps"

port="$(free_port)" rsync_port="$(free_port)" nginx_port="$(free_port)"
db=lmbench_lmps
mkdir -p "$work/curl"
password=bench
digest="$(printf '%s' "$password" | iconv -f UTF-8 -t UTF-16LE | md5sum | cut -c1-32)"
start_project_server "$server_exe" "$port" "$db" "AdminPasswordDigest=${digest^^}"
psql_db -d "$db" -c "INSERT INTO shows (name, guid) VALUES ('bench', '{$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')}')"
export LMPS_PASSWORD="$password"
lmps() { "$lmps_exe" --host "127.0.0.1:$port" --quiet "$@"; }

start_rsync_daemon "$rsync_port"
start_nginx "$nginx_port"

# Seconds taken by the command.
timed() {
  local start end
  start="$(date +%s.%N)"
  "$@" >/dev/null || { echo "failed: $*" >&2; return 1; }
  end="$(date +%s.%N)"
  python3 -c "print($end - $start)"
}
best_min() { python3 -c "import sys; print(min(map(float, sys.argv[1:])))" "$@"; }

file="$work/www/file.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
bytes="$(stat -c %s "$file")"
# The file is the only one of the folder that lmps uploads (the nginx root).
sync

# A tree of small files with new random contents.
make_tree() {
  python3 - "$1" "${2:-$small_files}" "${3:-4096}" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    folder = os.path.join(root, f"folder{i % 100:03d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"file{i:06d}.bin"), "wb") as f:
        f.write(os.urandom(size))
PY
}

up_ours=() up_rsync=() down_ours=() down_curl=() first_ours=() first_rsync=() first_rsync_fsync=()
again_ours=() again_rsync=()
for run in $(seq 0 "$runs"); do
  # The stored contents of the previous run go, as rsync's copies do: both sides then write into
  # blocks the file system has used before (on a thinly provisioned virtual disk, writing to
  # blocks never written costs several times more).
  find "$work/storage" -mindepth 1 -maxdepth 1 -name '[0-9A-F]' -exec rm -rf {} +
  # (a) the large file, with new first bytes so that its content is unknown.
  head -c 16 /dev/urandom | dd of="$file" bs=16 count=1 conv=notrunc status=none
  sync
  a_ours="$(timed lmps upload bench large "$work/www")"
  rm -f "$work/rsync/file.bin"
  sync
  a_rsync="$(timed rsync --fsync --whole-file "$file" "rsync://127.0.0.1:$rsync_port/up/file.bin")"
  # (b) the revision just uploaded, into an empty folder; curl writes the file too.
  revision="$(psql_db -d "$db" -At -c "SELECT max(id) FROM projectrevs")"
  rm -rf "$work/down" "$work/curl/file.bin"
  sync
  b_ours="$(timed lmps download "$revision" "$work/down")"
  b_curl="$(timed curl -fsS -o "$work/curl/file.bin" "http://127.0.0.1:$nginx_port/file.bin")"
  rm -rf "$work/down" "$work/curl/file.bin"
  # (c) and (d): a new tree, uploaded twice; rsync into an empty folder, then again.
  rm -rf "$work/tree" "$work/rsync/tree" "$work/rsync/tree-fsync"
  make_tree "$work/tree"
  sync
  c_ours="$(timed lmps upload bench small "$work/tree")"
  c_rsync_fsync="$(timed rsync -a --fsync "$work/tree/" "rsync://127.0.0.1:$rsync_port/up/tree-fsync/")"
  c_rsync="$(timed rsync -a "$work/tree/" "rsync://127.0.0.1:$rsync_port/up/tree/")"
  d_ours="$(timed lmps upload bench small "$work/tree")"
  d_rsync="$(timed rsync -a "$work/tree/" "rsync://127.0.0.1:$rsync_port/up/tree/")"
  printf 'run %d: (a) lmps %.2fs rsync %.2fs | (b) lmps %.2fs curl %.2fs | (c) lmps %.2fs rsync --fsync %.2fs rsync %.2fs | (d) lmps %.2fs rsync %.2fs\n' \
    "$run" "$a_ours" "$a_rsync" "$b_ours" "$b_curl" "$c_ours" "$c_rsync_fsync" "$c_rsync" "$d_ours" "$d_rsync"
  [ "$run" -eq 0 ] && continue
  up_ours+=("$a_ours") up_rsync+=("$a_rsync") down_ours+=("$b_ours") down_curl+=("$b_curl")
  first_ours+=("$c_ours") first_rsync+=("$c_rsync") again_ours+=("$d_ours") again_rsync+=("$d_rsync")
  first_rsync_fsync+=("$c_rsync_fsync")
done

# (e) many tiny files once; the server's peak memory over the whole benchmark so far and after.
e_line=""
if [ "$tiny_files" -gt 0 ]; then
  rm -rf "$work/tree"
  make_tree "$work/tree" "$tiny_files" 1024
  sync
  hwm_before="$(awk '/VmHWM/ {print $2}' "/proc/${pids[0]}/status")"
  e_ours="$(timed lmps upload bench tiny "$work/tree")"
  hwm_after="$(awk '/VmHWM/ {print $2}' "/proc/${pids[0]}/status")"
  e_line="$(printf '(e) %d files of 1 KiB: lmps %.2f s (%.0f files/s); server peak memory %d MiB before, %d MiB after' \
    "$tiny_files" "$e_ours" "$(python3 -c "print($tiny_files / $e_ours)")" "$((hwm_before / 1024))" "$((hwm_after / 1024))")"
fi

python3 - "$bytes" "$small_files" "$(best_min "${up_ours[@]}")" "$(best_min "${up_rsync[@]}")" \
  "$(best_min "${down_ours[@]}")" "$(best_min "${down_curl[@]}")" \
  "$(best_min "${first_ours[@]}")" "$(best_min "${first_rsync[@]}")" \
  "$(best_min "${again_ours[@]}")" "$(best_min "${again_rsync[@]}")" \
  "$(best_min "${first_rsync_fsync[@]}")" "$runs" <<'PY'
import sys
b, n, ua, ur, da, dc, ca, cr, ra, rr, cf, runs = map(float, sys.argv[1:])
mib = b / 1048576
print(f"best of {runs:.0f}; {mib:.0f} MiB file, {n:.0f} files of 4 KiB")
print(f"(a) upload:      lmps {mib/ua:,.1f} MiB/s, rsync daemon --fsync {mib/ur:,.1f} MiB/s, ratio {ur/ua:.2f} (goal >= 1.0)")
print(f"(b) download:    lmps {mib/da:,.1f} MiB/s, nginx + curl {mib/dc:,.1f} MiB/s, ratio {dc/da:.2f} (goal >= 1.0)")
print(f"(c) first tree:  lmps {n/ca:,.0f} files/s, rsync --fsync {n/cf:,.0f} files/s, ratio {cf/ca:.2f} (goal >= 2.0); "
      f"rsync {n/cr:,.0f} files/s, ratio {cr/ca:.2f} (long-term goal >= 0.5)")
print(f"(d) known tree:  lmps {ra:.2f} s, rsync no-change {rr:.2f} s, lmps takes {ra/rr:.2f} times as long (goal <= 1.5)")
PY
[ -n "$e_line" ] && echo "$e_line"
kill "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true
psql_db -d postgres -c "DROP DATABASE IF EXISTS $db"
