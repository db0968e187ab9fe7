#!/usr/bin/env bash
# Puts the given keysyms on free keycodes of the X server's keyboard, so that xdotool types
# them with a fixed mapping. (Left to itself, xdotool maps a missing keysym just for the
# moment of the key press, and a client that reads the event after the mapping was undone
# sees no character.)
#   map-keys.sh keysym...
set -euo pipefail
free=($(xmodmap -pke | awk 'NF == 3 && $2 >= 8 { print $2 }'))
args=()
i=0
for keysym in "$@"; do
    [ "$i" -lt "${#free[@]}" ] || { echo "no free keycode left for $keysym" >&2; exit 1; }
    args+=(-e "keycode ${free[$i]} = $keysym")
    i=$((i + 1))
done
xmodmap "${args[@]}"
