#!/usr/bin/env bash
# The long run: the real program with the real library on a private Xvfb, driven by random
# operator actions (keys, clicks, field texts sent with the OK buttons, the About box) for the
# given number of seconds (default 600), seeded (default 1). Reports the resident memory at
# the start and the end and fails on any crash or sanitizer report.
#   scripts/longrun.sh [seconds] [seed]
# BUILD_DIR=build-asan runs it on the sanitizer build (after scripts/test.sh made it).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
seed=${2:-1}
build_dir=${BUILD_DIR:-build}
scripts/build.sh
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
exec tests/x11/xvfb-run.sh python3 tests/reliability/test_longrun.py \
    "$build_dir/emulator/emulator" "$build_dir/tests/reliability/libtavrik_logcount.so" \
    "$seconds" "$seed"
