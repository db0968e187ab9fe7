#!/usr/bin/env bash
# Fuzzes the library's six functions (fuzz/emul_fuzzer.cpp) for the given number of seconds
# (default 600), in build-fuzz/ with clang. New inputs collect in build-fuzz/fuzz/corpus-emul;
# a failing input is saved as build-fuzz/fuzz/crash-* and replays with
#   build-fuzz/fuzz/emul_fuzzer build-fuzz/fuzz/crash-<id>
#   scripts/fuzz.sh [seconds] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
BUILD_DIR=build-fuzz scripts/build.sh -DCMAKE_CXX_COMPILER=clang++ -DTAVRIK_FUZZ=ON \
    -DTAVRIK_BUILD_PROGRAM=OFF
work=build-fuzz/fuzz/corpus-emul
mkdir -p "$work"
exec build-fuzz/fuzz/emul_fuzzer -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/fuzz/ "$@" "$work" fuzz/corpus/emul
