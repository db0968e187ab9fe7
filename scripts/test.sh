#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the whole
# suite again in a build with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs=$(nproc)

scripts/build.sh -DBUILD_TESTING=ON
ctest --test-dir build --output-on-failure --parallel "$jobs"

# The sanitizer build also has the library's fuzzer, whose test runs it for a minute.
BUILD_DIR=build-asan scripts/build.sh -DBUILD_TESTING=ON -DTAVRIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ -DTAVRIK_FUZZ=ON
# Leaks count too; tests/lsan.supp lists the system libraries' own, with the reasons.
ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1" \
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure --parallel "$jobs"
