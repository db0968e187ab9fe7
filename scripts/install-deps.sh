#!/usr/bin/env bash
# Installs what is missing on Debian 12: what building and running need, and with --test
# (or --all) also what the tests, benchmarks and fuzzing need.
# Runs apt-get only for packages that are missing; as root directly, otherwise through sudo.
#   install-deps.sh [--test]
set -euo pipefail

# Building and running the programs (help2man makes the manual pages at build time).
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-5compat-dev qt6-serialport-dev libgl-dev
  libyaml-cpp-dev
  libre2-dev
  help2man
  fonts-liberation2 liblua5.4-dev
)
# Tests, benchmarks, fuzzing, making the Debian package (dpkg-dev) and checking it.
test_packages=(
  libgtest-dev
  xvfb xauth xdotool x11-apps x11-utils x11-xserver-utils imagemagick
  x11-xkb-utils xkb-data libx11-data
  clang libclang-rt-14-dev llvm
  desktop-file-utils appstream binutils-mingw-w64-x86-64 file dpkg-dev lintian man-db
  clang-format python3 python3-serial python3-pytest python3-venv python3-pytest-xdist socat lcov valgrind
  at-spi2-core dbus python3-pyatspi gir1.2-atspi-2.0
  python3-yaml python3-jsonschema python3-fastjsonschema lua-check nodejs npm
)

tests=
case "${1:-}" in
--test | --all)
  packages+=("${test_packages[@]}")
  tests=yes
  ;;
"") ;;
*)
  echo "usage: $0 [--test]" >&2
  exit 2
  ;;
esac

missing=()
for p in "${packages[@]}"; do
  # A Node.js installed otherwise (NodeSource's nodejs carries its own npm and conflicts with
  # Debian's npm package) serves as well: only a missing command is installed.
  case "$p" in
  nodejs) command -v node >/dev/null && continue ;;
  npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The test packages from npm, each folder's package.json naming the versions: the YAML language
# server that editors run, for the schema tests (tests/schema/node_modules), and Microsoft's
# test client for debug adapters, for the adapter's tests (tests/debugger/node_modules).
if [ -n "$tests" ]; then
  schema_tests="$(dirname "$0")/../tests/schema"
  if [ ! -x "$schema_tests/node_modules/.bin/yaml-language-server" ]; then
    npm install --prefix "$schema_tests" --no-package-lock --no-audit --no-fund --loglevel=error
  fi
  debugger_tests="$(dirname "$0")/../tests/debugger"
  if [ ! -f "$debugger_tests/node_modules/@vscode/debugadapter-testsupport/package.json" ]; then
    npm install --prefix "$debugger_tests" --no-package-lock --no-audit --no-fund --loglevel=error
  fi
fi
