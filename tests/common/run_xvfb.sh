#!/usr/bin/env bash
# Runs a command under an Xvfb of its own, with DISPLAY set to it, and ends the server after.
# The server picks a free display itself (-displayfd) and says which once it accepts
# connections: tests started at the same moment never share a server. (xvfb-run -a picks the
# number from the lock files before starting Xvfb, so two started together often got the same
# display, and one test's server ended under the other.)
# usage: run_xvfb.sh [-s "SERVER ARGUMENTS"] COMMAND [ARGUMENTS...]
# SPDX-License-Identifier: MIT
set -u
server_args=(-screen 0 1280x1024x24)
if [ "${1:-}" = -s ]; then
    read -r -a server_args <<<"$2"
    shift 2
fi
dir=$(mktemp -d) || exit 1
Xvfb -displayfd 3 "${server_args[@]}" -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
server=$!
cleanup() {
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 300); do
    [ -s "$dir/display" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if [ ! -s "$dir/display" ]; then
    echo "run_xvfb.sh: Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
fi
DISPLAY=":$(head -n1 "$dir/display")" "$@"
