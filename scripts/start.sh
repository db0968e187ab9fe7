#!/usr/bin/env bash
# Installs what is missing, builds, and starts the emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DBUILD_TESTING=OFF
exec build/emulator/emulator "$@"
