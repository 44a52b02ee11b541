#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs each fuzzer for a bounded time, starts a private PostgreSQL and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# The Qt manager (lmPSManager) and its GUI tests (offscreen) are part of the run.
export LM_WITH_QT=1
scripts/install-deps.sh
scripts/build.sh asan
scripts/build.sh fuzz
scripts/fuzz.sh "${LM_FUZZ_SECONDS:-60}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The database and server tests reach a private cluster through the LM_DB_* variables.
export LM_PG_DIR="$root/build/pg-test"
eval "$(LM_PG_FAST=1 scripts/pg.sh start "$LM_PG_DIR")"
trap 'scripts/pg.sh stop "$LM_PG_DIR" >/dev/null 2>&1 || true' EXIT

# The test summary is the last thing printed.
ctest --test-dir build/asan --output-on-failure -j "$(nproc)"
