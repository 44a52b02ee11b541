#!/usr/bin/env bash
# Compares 100,000 single-row look-ups by primary key through TConnection (db_lookup_bench)
# with the same SELECT run by pgbench (prepared mode, one client) on the same database, and
# prints both rates and their ratio. Each side runs three times; the best run counts.
# Needs the private cluster: eval "$(scripts/pg.sh start build/pg-test)".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
: "${LM_DB_PORT:?start the private cluster first: eval \"\$(scripts/pg.sh start build/pg-test)\"}"
host="${LM_DB_HOST:-127.0.0.1}" user="${LM_DB_USER:-postgres}"
export PGPASSWORD="${LM_DB_PASSWORD:-}"
export LM_BENCH_DB=lmbench_lookup LM_BENCH_ROWS=10000
build="$root/build/bench-db"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

psql_db() { psql -X -q -v ON_ERROR_STOP=1 -h "$host" -p "$LM_DB_PORT" -U "$user" "$@"; }
psql_db -d postgres -c "DROP DATABASE IF EXISTS $LM_BENCH_DB" -c "CREATE DATABASE $LM_BENCH_DB"
psql_db -d "$LM_BENCH_DB" -c "CREATE TABLE lookup (id bigint PRIMARY KEY, name text, hash text)" \
  -c "INSERT INTO lookup SELECT g, 'name ' || g, md5(g::text) FROM generate_series(1, $LM_BENCH_ROWS) g" \
  -c "VACUUM ANALYZE lookup"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLM_BENCH=ON -DLM_TESTS=OFF >/dev/null
cmake --build "$build" --target db_lookup_bench -j "${LM_JOBS:-2}" >/dev/null

cat >"$work/lookup.sql" <<SQL
\set id random(1, $LM_BENCH_ROWS)
SELECT id,name,hash FROM lookup WHERE id=:id;
SQL

best_pgbench=0 best_builder=0 best_open=0
for run in 1 2 3; do
  tps="$(pgbench -n -M prepared -c 1 -j 1 -t 100000 -f "$work/lookup.sql" -h "$host" -p "$LM_DB_PORT" \
           -U "$user" "$LM_BENCH_DB" 2>/dev/null | sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -n 1)"
  "$build/bench/db_lookup_bench" --benchmark_out="$work/ours.json" --benchmark_out_format=json \
    >/dev/null 2>&1
  read -r builder open < <(python3 -c '
import json, sys
runs = {b["name"].split("/")[0]: b["items_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(runs["BM_LookupThroughBuilder"], runs["BM_LookupThroughOpen"])' "$work/ours.json")
  echo "run $run: pgbench $tps/s, TConnection builder $builder/s, TConnection Open $open/s"
  best_pgbench="$(python3 -c "print(max($best_pgbench, $tps))")"
  best_builder="$(python3 -c "print(max($best_builder, $builder))")"
  best_open="$(python3 -c "print(max($best_open, $open))")"
done
python3 - "$best_pgbench" "$best_builder" "$best_open" <<'PY'
import sys
pg, builder, opened = map(float, sys.argv[1:])
print(f"pgbench -M prepared, 1 client: {pg:,.0f} look-ups/s")
print(f"TConnection, builder + Select: {builder:,.0f} look-ups/s (ratio {builder / pg:.2f})")
print(f"TConnection, Open with $1:     {opened:,.0f} look-ups/s (ratio {opened / pg:.2f})")
PY
psql_db -d postgres -c "DROP DATABASE IF EXISTS $LM_BENCH_DB"
