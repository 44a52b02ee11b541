#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh release|asan|tsan|fuzz|bench
# Build folders: build/<flavour>.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-release}"
jobs="${LM_JOBS:-$(nproc)}"

case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DLM_SANITIZE=ON) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLM_TSAN=ON) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLM_FUZZ=ON
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  bench)   args=(-DCMAKE_BUILD_TYPE=Release -DLM_BENCH=ON -DLM_TESTS=OFF) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

# LM_WITH_QT=1 also builds the Qt manager (lmPSManager) and its tests.
if [[ "${LM_WITH_QT:-0}" == 1 && "$flavour" != fuzz ]]; then
  args+=(-DLM_MANAGER=ON)
fi

# ccache, where installed, shares compiled objects between build folders and work trees.
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi

cmake -S "$root" -B "$root/build/$flavour" -G Ninja "${args[@]}" >/dev/null
cmake --build "$root/build/$flavour" -j "$jobs"
