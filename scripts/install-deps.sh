#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12.
# Runs apt-get only for packages that are missing; as root directly, otherwise through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config libgtest-dev
  qt6-base-dev qt6-base-dev-tools qt6-5compat-dev libgl-dev
  fonts-liberation2
  xvfb xauth xdotool x11-apps x11-utils x11-xserver-utils imagemagick
  clang libclang-rt-14-dev llvm
  desktop-file-utils appstream binutils-mingw-w64-x86-64 file dpkg-dev
  clang-format python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
