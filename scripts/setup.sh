#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12 packages only).
set -euo pipefail
pkgs=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev libdeflate-dev
      libsdl2-dev libimgui-dev binutils-arm-none-eabi gcc-arm-none-eabi libnewlib-arm-none-eabi
      xvfb libxtst-dev tcc python3 valgrind bc clang libclang-rt-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
