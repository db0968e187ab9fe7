#!/usr/bin/env bash
# Installs what is missing, builds, and starts the emulator with the given options, e.g.
#   scripts/start.sh --app my.lua
# The program runs in the caller's folder, so relative paths in the options mean what they
# say there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(cd "$root" && scripts/install-deps.sh && scripts/build.sh -DBUILD_TESTING=OFF)
exec "$root/build/emulator/emulator" "$@"
