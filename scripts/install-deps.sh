#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpq-dev postgresql libssl-dev libjpeg62-turbo-dev libsystemd-dev
  clang libclang-rt-14-dev libpugixml-dev
)
if [[ "${LM_WITH_QT:-0}" == 1 ]]; then
  packages+=(qt6-base-dev xvfb fonts-dejavu-core)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
