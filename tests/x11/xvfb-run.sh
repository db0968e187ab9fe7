#!/usr/bin/env bash
# Runs a command on a private Xvfb server of its own (no window manager): the server picks a
# free display number itself, so tests may run side by side. -noreset keeps it from
# resetting (and refusing connections for a moment) whenever its last client leaves.
#   [XVFB_SCREEN=WxHxDEPTH] xvfb-run.sh command [args...]
set -euo pipefail

fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1280x1024x24}" -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -f "$fifo"' EXIT
read -r -t 20 display <"$fifo"
export DISPLAY=":$display"
# xdotool reads the text it types in the locale's encoding: UTF-8 whatever the machine has.
export LC_ALL=C.UTF-8
unset QT_QPA_PLATFORM
"$@"
