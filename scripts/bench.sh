#!/usr/bin/env bash
# Installs what is missing, builds (RelWithDebInfo, in build/ or $BUILD_DIR) and runs the
# benchmarks, then prints their results as one table. Every goal is a ratio to a
# reference measured side by side in the same run.
#   --quick            leaves out the 2 GB log of a million 2,000-character lines
#   --serve-seconds=N  runs the --serve memory benchmark for N seconds (default 600)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
build_dir=${BUILD_DIR:-build}
BUILD_DIR=$build_dir scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo
bench=$build_dir/bench

logs_args=()
serve_seconds=600
for arg in "$@"; do
  case $arg in
    --quick) logs_args+=(--quick) ;;
    --serve-seconds=*) serve_seconds=${arg#*=} ;;
    *) echo "usage: scripts/bench.sh [--quick] [--serve-seconds=N]" >&2; exit 2 ;;
  esac
done

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
# Runs one benchmark, echoing what it prints and keeping its table rows; a benchmark that
# fails gets a row saying so, and the others still run.
run() {
  local name=$1
  shift
  echo "== $name: $*" >&2
  if ! "$@" | tee /dev/stderr | { grep '^ROW' || true; } >>"$rows"; then
    printf 'ROW\t%s\tthe benchmark failed (see its output above)\t-\t-\tNO\n' "$name" >>"$rows"
  fi
}

export QT_QPA_PLATFORM=offscreen
run "1 idle tick" "$bench/bench_tick"
run "2 idle load" "$bench/bench_idle" offscreen 10
# The same under a bare X server, where the window's paints also go out to X.
run "2 idle load, X11" tests/x11/xvfb-run.sh "$bench/bench_idle" "X11 (Xvfb)" 10
run "3 logs" "$bench/bench_logs" "${logs_args[@]}"
run "4 flood" "$bench/bench_flood" 10
run "5 key to screen" "$bench/bench_keyscreen"
run "6 log append, no client" "$bench/bench_a11y"
# Real clients on the ports' links; Debian's Python, which has pyserial (python3-serial).
run "7 links" /usr/bin/python3 bench/bench_links.py "$build_dir/emulator/emulator" \
  "$bench/countshim" "$build_dir/emul/libemul.so" 10
run "8 emulator-run" "$bench/bench_runner"
run "9 Lua app" "$bench/bench_luaapp"
run "10 virtual time" /usr/bin/python3 bench/bench_virtual_time.py "$build_dir/runner/emulator-run" \
  examples
run "11 serve memory" /usr/bin/python3 bench/bench_serve_memory.py \
  "$build_dir/runner/emulator-run" "$serve_seconds"
# Raw clients of the control link; the ticks counted by the pass-through library.
run "14 control link" /usr/bin/python3 bench/bench_control.py "$build_dir/runner/emulator-run" \
  "$build_dir/emulator/emulator" "$bench/countshim" "$build_dir/emul/libemul.so" 20
run "14 control link, window" tests/x11/xvfb-run.sh /usr/bin/python3 bench/bench_control.py \
  "$build_dir/runner/emulator-run" "$build_dir/emulator/emulator" "$bench/countshim" \
  "$build_dir/emul/libemul.so" 20 idle-window,screenshots-window

# emulator-run --serve from its start to Ready against --version.
run "15 start to Ready" /usr/bin/python3 bench/bench_serve_start.py "$build_dir/runner/emulator-run" 20
# 200 idle served terminals sleeping until due against 200 ticking every ms; waits in virtual
# time with and without the idle skip.
run "16-17 idle terminals" /usr/bin/python3 bench/bench_idle_serve.py \
  "$build_dir/runner/emulator-run" 200 10
# A fleet of 1,000 terminals, one host program asking each VERSION? in turn for a minute.
run "19 fleet" /usr/bin/python3 bench/bench_fleet.py "$build_dir/runner/emulator-run" 1000 60

# Coverage: the examples' scenarios with --coverage against without, and the idle tick with
# coverage off against the library built from the commit before coverage (instructions,
# counted by valgrind). That library is built from the repository's history when there is one.
before_library=-
before_rev=$(git log --format=%H -1 --grep='^Coverage of Lua applications in the library' 2>/dev/null || true)
if [ -n "$before_rev" ]; then
  before=$build_dir/before-coverage
  rm -rf "$before" && mkdir -p "$before/src"
  git archive "$before_rev^" | tar -x -C "$before/src"
  cmake -S "$before/src" -B "$before/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DTAVRIK_BUILD_PROGRAM=OFF >/dev/null
  cmake --build "$before/build" --target emul >/dev/null
  before_library=$before/build/emul/libemul.so
fi
run "18 coverage" /usr/bin/python3 bench/bench_coverage.py "$build_dir/runner/emulator-run" \
  examples "$bench/bench_lua_idle" "$build_dir/emul/libemul.so" "$before_library"

# The debugger: the examples' scenarios launched through emulator-run --dap against played as
# ever (instructions, counted by valgrind), a breakpoint hit to the client, stepBack in 60
# virtual seconds, and the idle tick against the library built from the commit before the
# debugging extension.
before_debugger=-
debugger_rev=$(git log --format=%H -1 --grep='^Library: the optional debugging extension' 2>/dev/null || true)
if [ -n "$debugger_rev" ]; then
  before=$build_dir/before-debugger
  rm -rf "$before" && mkdir -p "$before/src"
  git archive "$debugger_rev^" | tar -x -C "$before/src"
  cmake -S "$before/src" -B "$before/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DTAVRIK_BUILD_PROGRAM=OFF >/dev/null
  cmake --build "$before/build" --target emul >/dev/null
  before_debugger=$before/build/emul/libemul.so
fi
run "21 debugger" /usr/bin/python3 bench/bench_debugger.py "$build_dir/runner/emulator-run" \
  examples "$bench/bench_lua_idle" "$build_dir/emul/libemul.so" "$before_debugger"

# Line conditions: paced throughput at three speeds, delay and jitter, and what a line that
# injects nothing costs under the Com2 echo; the ticks counted by the pass-through library.
run "20 line conditions" /usr/bin/python3 bench/bench_lines.py "$build_dir/runner/emulator-run" \
  "$build_dir/emulator/emulator" "$bench/countshim" "$build_dir/emul/libemul.so"

# The panel writing its session as a scenario (--record-scenario) against the panel not
# writing one, side by side, idle and on X.
run "12 scenario recording" tests/x11/xvfb-run.sh "$bench/bench_idle" "X11 (Xvfb)" 10 \
  --record-scenario
# The longest library call while a Lua application does the costliest work of one call.
run "13 longest call" "$bench/bench_callbound" 10
echo
echo "| Benchmark | Figure | Value | Goal | Met |"
echo "|---|---|---|---|---|"
awk -F'\t' '{ printf "| %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6 }' "$rows"
if grep -q $'\tNO$' "$rows"; then
  echo
  echo "Some goals were not met (marked NO)."
fi
