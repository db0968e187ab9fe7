#!/usr/bin/env bash
# Takes the README's screenshot: starts the built program with the real library on a private
# Xvfb, plays a short scenario (a line typed on the keyboard and Enter, two host commands
# through Com1 RX, Input 1, F1) and saves the window's client area as a PNG.
#   scripts/screenshot.sh [build folder, default build] [PNG, default docs/screenshot.png]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
out=${2:-docs/screenshot.png}

if [ -z "${SCREENSHOT_ON_XVFB:-}" ]; then
    [ -x "$build_dir/emulator/emulator" ] || { echo "no $build_dir/emulator/emulator: build first (scripts/build.sh)" >&2; exit 1; }
    SCREENSHOT_ON_XVFB=1 exec tests/x11/xvfb-run.sh "$0" "$build_dir" "$out"
fi

# Without a window manager the client area stands at 253, 21.
left=253 top=21 width=577 height=633

pixel() { # x y in the client area -> #RRGGBB
    import -window root -crop "1x1+$((left + $1))+$((top + $2))" +repage -depth 8 txt:- |
        grep -o '#[0-9A-F]\{6\}' | head -n 1
}
wait_for() { # what, then a command that succeeds once it is so; 20 s at most
    local what=$1; shift
    for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
    echo "timed out waiting for $what" >&2; exit 1
}
lamp_is() { [ "$(pixel $(($1 + 8)) $(($2 + 8)))" = "$3" ]; }
click() { xdotool mousemove $((left + $1)) $((top + $2)) click 1; }
host_command() { # typed into Com1 RX, sent with OK 1
    click $((72 + 50)) $((176 + 10))
    xdotool type --delay 30 "$1"
    click $((488 + 30)) $((174 + 12))
}
green='#00FF00'

"$build_dir/emulator/emulator" &
program=$!
trap 'kill $program 2>/dev/null; wait $program 2>/dev/null' EXIT
wait_for "the window" xdotool search --all --pid $program --name '^Tavrik Terminal Emulator' >/dev/null
window=$(xdotool search --all --pid $program --name '^Tavrik Terminal Emulator' | head -n 1)
wait_for "the terminal to go online" lamp_is 424 8 $green
wait_for "the keyboard" test "$(xdotool getwindowfocus)" = "$window"

xdotool type --delay 40 "12.5 kg"
xdotool key Return
host_command "TEXT 2 0 Hello from the host"
host_command "OUT 2 ON"
wait_for "Output 2" lamp_is 16 56 $green
click $((96 + 8)) $((32 + 8)) # Input 1
xdotool key F1
wait_for "Output 1" lamp_is 16 32 $green
xdotool type --delay 40 "OK"
sleep 0.5 # the last refresh of the logs and the display

# The cursor mark after "OK" blinks (128 ms shown, 128 ms not): the picture is taken while it
# is not shown, so that it is the same each time. Its cell, row 3 column 2 of the display.
mark_shown() { # in the PNG $1: ink in the cell
    [ "$(convert "$1" -crop 12x18+205+108 +repage -colorspace gray -format '%[fx:int(255*minima)]' info:)" -lt 128 ]
}
mkdir -p "$(dirname "$out")"
for _ in $(seq 20); do
    import -window root -crop "${width}x${height}+${left}+${top}" +repage -strip "PNG24:$out"
    mark_shown "$out" || break
    sleep 0.05
done
if mark_shown "$out"; then echo "the cursor mark never blinked off" >&2; exit 1; fi
echo "$out: $(identify -format '%wx%h' "$out")"
