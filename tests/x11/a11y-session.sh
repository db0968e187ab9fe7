#!/usr/bin/env bash
# Runs a command on a private X server inside a private D-Bus session, with a runtime folder
# of its own, so that the accessibility bus (started on demand by the session) belongs to
# this run alone and tests may run side by side.
#   a11y-session.sh command [args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
dbus-run-session -- "$here/xvfb-run.sh" "$@"
