#!/usr/bin/env bash
# Runs every fuzzer of build/fuzz for a bounded time on its seed corpus (fuzz/corpus/<name>).
#   scripts/fuzz.sh [seconds per fuzzer]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
status=0
for bin in "$root"/build/fuzz/fuzz/*_fuzzer; do
  [[ -x "$bin" ]] || continue
  name="$(basename "$bin")"
  seeds="$root/fuzz/corpus/$name"
  work="$root/build/fuzz/corpus-$name"
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$root/build/fuzz/$name-" "$work" "$seeds" >"$root/build/fuzz/$name.log" 2>&1; then
    echo "fuzzer $name found a fault:"; tail -n 60 "$root/build/fuzz/$name.log"; status=1
  else
    grep -E '^(#|stat::number_of_executed_units)' "$root/build/fuzz/$name.log" | tail -n 1
  fi
done
exit $status
