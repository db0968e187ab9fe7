#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the whole
# suite again in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

scripts/build.sh
ctest --test-dir build --output-on-failure --parallel "$jobs"

BUILD_DIR=build-asan scripts/build.sh -DTAVRIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++
ctest --test-dir build-asan --output-on-failure --parallel "$jobs"
