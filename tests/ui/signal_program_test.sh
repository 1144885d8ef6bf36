#!/usr/bin/env bash
# The real program under Xvfb ended by SIGTERM, SIGINT and SIGHUP: once while idle, and once
# while the watch writes a snapshot (on a disk made slow by a preloaded helper, so the signal
# comes while the picture is half written). Each must end the program as a closed window does,
# status 0, leaving only whole snapshots under their final names and no temporary file.
# Usage: signal_program_test.sh PROGRAM SLOW_WRITE_LIBRARY. Exit 77 (skipped) when a tool is
# missing.
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
slow_write=$2
require_tools Xvfb openbox xdotool xprop djpeg
unset $(compgen -e | grep '^QT_') WEBCAM_DEMO_CAPTURE
export QT_QPA_PLATFORM=xcb
# The helper is preloaded before a sanitizer's runtime in the sanitizer build.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

scratch_folder

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 10 test -s "$work/display" || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
    { echo "FAIL: openbox did not start"; cat "$work/openbox.log"; exit 1; }

# run SIGNAL WHEN: starts the program in a folder of its own, sends SIGNAL when WHEN is "idle"
# (the window shown) or "writing" (a snapshot half written), and checks how it ended.
run() {
    local signal=$1 when=$2 run="$work/$1-$2"
    mkdir "$run"
    (cd "$run" && LD_PRELOAD="$slow_write" exec "$program") >"$run.log" 2>&1 &
    local pid=$!
    pids+=($pid)
    local window
    window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$pid" --name '^Webcam Demo$' | head -n1)
    if [ -z "$window" ]; then
        echo "FAIL: $signal $when: no window"
        failures=$((failures + 1))
        return
    fi
    if [ "$when" = writing ]; then
        sleep 0.3
        xdotool mousemove --window "$window" 395 162 click 1 # Copy: a motion cycle
        # The picture being written: an unnamed file (shown as "#INODE (deleted)"), or a hidden
        # temporary on a file system without those.
        local pending=
        pending_file() {
            local fd
            for fd in /proc/"$pid"/fd/*; do
                case "$(readlink "$fd")" in
                "$run"/\#*" (deleted)" | "$run"/.*.tmp) pending=$fd && return 0 ;;
                esac
            done
            return 1
        }
        if ! wait_for 10 pending_file; then
            echo "FAIL: $signal $when: the program holds no snapshot file being written"
            failures=$((failures + 1))
        fi
        check "$signal $when: the picture is half written (${pending:-none})" \
            test -n "$pending" -a -s "$pending"
        check "$signal $when: no snapshot under its final name yet" \
            sh -c "! ls '$run' | grep -q '\.jpg\$'"
    fi
    kill -s "$signal" "$pid"
    wait_for 10 sh -c "! kill -0 $pid 2>/dev/null"
    if kill -0 "$pid" 2>/dev/null; then
        echo "FAIL: $signal $when: still running 10 s after the signal"
        failures=$((failures + 1))
        kill -KILL "$pid"
    fi
    wait "$pid"
    local status=$?
    check "$signal $when: exit status 0, as a closed window gives (got $status)" test "$status" -eq 0
    check "$signal $when: no temporary file left ($(ls -A "$run" | tr '\n' ' '))" \
        sh -c "! ls -A '$run' | grep -q '\.tmp\$'"
    local jpg count=0
    for jpg in "$run"/*.jpg; do
        [ -e "$jpg" ] || continue
        count=$((count + 1))
        local header
        header=$(djpeg -pnm "$jpg" 2>"$run.djpeg" | head -c 15 | tr '\n' ' ')
        check "$signal $when: $(basename "$jpg") decodes whole to 352 x 288 ($header)" \
            sh -c "printf '%s' '$header' | grep -q '^P6 352 288 255' && ! test -s '$run.djpeg'"
    done
    if [ "$when" = writing ]; then
        check "$signal $when: the snapshot begun was finished under its name ($count)" test "$count" -eq 1
    else
        check "$signal $when: nothing written ($count)" test "$count" -eq 0
    fi
}

for signal in TERM INT HUP; do
    run "$signal" idle
    run "$signal" writing
done

if ((failures)); then
    for log in "$work"/*.log; do
        echo "--- $log"
        cat "$log"
    done
    exit 1
fi
echo "all checks passed"
