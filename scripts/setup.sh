#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing when they are
# all present already.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev clang-14 libclang-rt-14-dev clang-format-14
  libssl-dev libicu-dev unicode-data
  python3 python3-dev python3-pytest
  util-linux procps hostname
  xfsprogs e2fsprogs
)
if [ "${KX_SETUP_WINDOWS:-1}" = 1 ]; then
  # wine64 only recommends wine, which holds the wine, wineboot and wineserver commands;
  # googletest holds the sources that the Windows build compiles its unit tests against.
  packages+=(g++-mingw-w64-x86-64 wine64 wine googletest)
fi
if [ "${KX_SETUP_BENCH:-0}" = 1 ]; then
  packages+=(python3-numpy python3-psutil openssl)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
