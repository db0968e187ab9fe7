#!/usr/bin/env bash
# Runs every libFuzzer target (fuzz/*_fuzzer.cpp, built in build-fuzz/ with clang) for the
# given number of seconds each (default 600), one after the other, then prints each one's
# executions and executions per second. A target X_fuzzer starts from its seeds in
# fuzz/corpus/X and collects new inputs in build-fuzz/fuzz/corpus-X; a failing input is
# saved as build-fuzz/fuzz/X-crash-* (or -timeout-*, -oom-*) and replays with
#   build-fuzz/fuzz/X_fuzzer build-fuzz/fuzz/X-crash-<id>
#   scripts/fuzz.sh [seconds] [target ...] [extra libFuzzer flags (-name=value) ...]
# Naming targets (emul_lua_fuzzer, or emul_lua) runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=600
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
chosen=()
flags=()
for arg in "$@"; do
  case $arg in
    -*) flags+=("$arg") ;;
    *) chosen+=("${arg%_fuzzer}") ;;
  esac
done

# The whole project: some fuzz targets take the Qt Core part.
BUILD_DIR=build-fuzz scripts/build.sh -DCMAKE_CXX_COMPILER=clang++ -DTAVRIK_FUZZ=ON
dir=build-fuzz/fuzz

targets=()
for binary in "$dir"/*_fuzzer; do
  [[ -x $binary ]] || continue
  name=$(basename "$binary" _fuzzer)
  if [[ ${#chosen[@]} -gt 0 && ! " ${chosen[*]} " =~ " $name " ]]; then
    continue
  fi
  targets+=("$name")
done
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz.sh: no fuzz target to run in $dir" >&2
  exit 2
fi

rows=()
status=0
for name in "${targets[@]}"; do
  work=$dir/corpus-$name
  mkdir -p "$work"
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  log=$dir/$name.log
  echo "== $name: ${seconds} s" >&2
  result=ok
  if ! "$dir/${name}_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$dir/$name-" "${flags[@]}" "$work" "${seeds[@]}" \
      2>&1 | tee "$log" >&2; then
    result=FAILED
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  rows+=("| ${name}_fuzzer | $seconds | ${runs:-?} | ${rate:-?} | $result |")
done

echo
echo "| Fuzzer | Seconds | Executions | Executions per second | Result |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
exit $status
