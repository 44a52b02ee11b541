#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# starts a private PostgreSQL, runs every test, then runs each fuzzer for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
scripts/build.sh asan

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The database tests reach a private cluster through these variables.
if [[ -x scripts/pg.sh ]]; then
  export LM_PG_DIR="$root/build/pg-test"
  eval "$(scripts/pg.sh start "$LM_PG_DIR")"
  trap 'scripts/pg.sh stop "$LM_PG_DIR" || true' EXIT
fi

ctest --test-dir build/asan --output-on-failure -j "$(nproc)"

scripts/build.sh fuzz
scripts/fuzz.sh "${LM_FUZZ_SECONDS:-60}"
