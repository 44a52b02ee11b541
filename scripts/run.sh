#!/usr/bin/env bash
# Installs what is missing and builds the release programs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
scripts/build.sh release
if [[ -x build/release/server/lmProjectServer ]]; then
  exec build/release/server/lmProjectServer "$@"
fi
echo "Built the libraries in build/release; the server program does not exist yet."
