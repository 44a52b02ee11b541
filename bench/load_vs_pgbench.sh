#!/usr/bin/env bash
# The server under many concurrent clients, beside PostgreSQL's own figure for the same work.
#   bench/load_vs_pgbench.sh [seconds per run, default 20] [client counts, default "50 500 2000"]
# Starts a private cluster of its own (build/pg-load, max_connections raised so that pgbench can
# open as many clients as the server has), a release lmProjectServer on a fresh catalogue of 20
# shows with 3 categories and 3 styles each, and for each client count runs:
#   - load_bench: that many logged-in clients, each sending "getshows" in a closed loop;
#   - pgbench: that many clients, each running the statements one "getshows" of the
#     administrator runs (the show list, then each show's access list, categories and styles)
#     as one transaction, in extended-query mode like the server's own statements.
# Prints a table: requests per second, p50 and p99 latency of both, their ratio, and the
# server's resident memory, peak memory and threads at the end of the measured time.
# Every address is 127.0.0.1. Run it when nothing else is building.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
counts="${2:-50 500 2000}"
shows=20
work="$(mktemp -d)"
build="$root/build/bench"
pg_dir="$root/build/pg-load"
source "$root/bench/transfer_common.sh"
trap 'cleanup_transfer_bench; "$root/scripts/pg.sh" stop "$pg_dir" >/dev/null 2>&1 || true' EXIT

ulimit -n "$(ulimit -Hn)"  # every client is a descriptor, in load_bench and in the server
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLM_BENCH=ON -DLM_TESTS=OFF >/dev/null
cmake --build "$build" --target load_bench lmProjectServer -j "${LM_JOBS:-2}" >/dev/null

eval "$("$root/scripts/pg.sh" start "$pg_dir")"
conf="$pg_dir/data/postgresql.conf"
if ! grep -q '^max_connections = 2300' "$conf"; then
  echo "max_connections = 2300" >>"$conf"
  "$root/scripts/pg.sh" stop "$pg_dir" >/dev/null 2>&1
  eval "$("$root/scripts/pg.sh" start "$pg_dir")"
fi
export PGPASSWORD="$LM_DB_PASSWORD"

password=loadbench
digest="$(printf '%s' "$password" | iconv -f UTF-8 -t UTF-16LE | md5sum | cut -c1-32)"
port="$(free_port)"
start_project_server "$build/server/lmProjectServer" "$port" lmbench_load \
  "AdminPasswordDigest=${digest^^}"
server_pid="${pids[-1]}"

psql_db -d lmbench_load <<SQL
INSERT INTO shows (guid, name, client, season)
  SELECT gen_random_uuid(), 'Show ' || g, 'Client ' || g, '2026' FROM generate_series(1, $shows) g;
INSERT INTO categories (guid, name, description, showid)
  SELECT gen_random_uuid(), 'Category ' || c, '', s.id FROM shows s, generate_series(1, 3) c;
INSERT INTO styles (guid, name, description, showid)
  SELECT gen_random_uuid(), 'Style ' || c, '', s.id FROM shows s, generate_series(1, 3) c;
ANALYZE;
SQL

# The statements of one "getshows", show by show, as the server sends them.
{
  echo "BEGIN;"
  echo "SELECT * FROM shows ORDER BY name;"
  psql_db -d lmbench_load -At -c "SELECT id FROM shows ORDER BY name" | while read -r id; do
    echo "SELECT roleid FROM showaccess WHERE showid=$id;"
    echo "SELECT id, guid, name, description FROM categories WHERE showid=$id ORDER BY name;"
    echo "SELECT id, guid, name, aliasid, description FROM styles WHERE showid=$id ORDER BY name;"
  done
  echo "END;"
} >"$work/getshows.sql"

percentiles() {  # p50 and p99 in ms of pgbench's per-transaction log (latency in µs, column 3)
  python3 - "$@" <<'PY'
import sys
values = sorted(int(line.split()[2]) for path in sys.argv[1:] for line in open(path))
pick = lambda f: values[int(f * (len(values) - 1))] / 1000 if values else 0
print(f"{pick(0.50):.2f} {pick(0.99):.2f}")
PY
}

printf '%-8s %12s %9s %9s %12s %9s %9s %7s %s\n' clients server_rps p50_ms p99_ms pgbench_tps \
  p50_ms p99_ms ratio "server memory and threads"
for clients in $counts; do
  ours="$("$build/bench/load_bench" "$port" "$clients" "$seconds" Admin "$password" getshows \
            "$server_pid")"
  echo "load_bench: $ours" >&2
  rm -f "$work"/pgb.*
  pgbench_out="$(cd "$work" && pgbench -n -M extended -c "$clients" -j 2 -T "$seconds" \
                   -f getshows.sql -l --log-prefix=pgb -h "${LM_DB_HOST:-127.0.0.1}" \
                   -p "$LM_DB_PORT" -U "${LM_DB_USER:-postgres}" lmbench_load 2>&1)" || true
  tps="$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$pgbench_out" | head -n 1)"
  read -r pg50 pg99 < <(percentiles "$work"/pgb.*)
  python3 - "$clients" "$ours" "${tps:-0}" "$pg50" "$pg99" <<'PY'
import sys
clients, ours, tps, pg50, pg99 = sys.argv[1], sys.argv[2].split(), float(sys.argv[3]), *sys.argv[4:]
f = dict(zip(ours[0::2], ours[1::2]))
rps = float(f["rps"])
ratio = rps / tps if tps else float("nan")
extra = f"rss {f.get('rss_mb', '?')} MB, peak {f.get('hwm_mb', '?')} MB, {f.get('threads', '?')} threads"
if f["unanswered"] != "0" or f["errors"] != "0" or f["ready"] != clients:
    extra += f"; ready {f['ready']}, unanswered {f['unanswered']}, errors {f['errors']}"
print(f"{clients:<8} {rps:12.0f} {float(f['p50_ms']):9.2f} {float(f['p99_ms']):9.2f} "
      f"{tps:12.0f} {float(pg50):9.2f} {float(pg99):9.2f} {ratio:7.2f} {extra}")
PY
done
