#!/usr/bin/env bash
# Runs inside the vivid machine: the whole program under Xvfb and openbox against /dev/video0,
# once with a moving pattern and once with a still one. Leaves, per case, the snapshot list,
# the last title and a screenshot in $OUTDIR for vivid_program_test.sh to judge.
# Usage: vivid_guest_scenario.sh PROGRAM
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
: "${OUTDIR:?run this through run-in-guest.sh}"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/xdg}
mkdir -p "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb # this scenario's X server, at scale 1
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_ENABLE_HIGHDPI_SCALING


start_guest_x_session "$OUTDIR" || exit 1

run_case() { # run_case NAME SECONDS_AFTER_PREVIEW
    local name=$1 seconds=$2
    mkdir -p "$OUTDIR/$name"
    (cd "$OUTDIR/$name" && exec "$program") >"$OUTDIR/$name.log" 2>&1 &
    local pid=$!
    local window
    window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Webcam Demo$' | head -n1)
    if [ -z "$window" ]; then
        echo "$name: no window" | tee "$OUTDIR/$name.error"
        kill "$pid"
        return
    fi
    sleep 1
    xdotool mousemove --window "$window" 45 306 click 1 # Connect: the watch timer starts
    date +%s >"$OUTDIR/$name.connected"
    sleep 0.5
    # Connect runs the camera at its size's highest rate (40 fps at 640x360); the checkers
    # below are timed for 5 fps, so the format dialog picks that rate, as a user would.
    xdotool mousemove --window "$window" 288 306 click 1 # Configuration
    local dialog
    dialog=$(timeout 20 xdotool search --sync --onlyvisible --name '^Video Format$' | head -n1)
    if [ -n "$dialog" ]; then
        # Focus starts on the pixel format; the rates are listed fastest first, so End and three
        # steps up give 5 fps (the slowest are 1, 2, 4, 5 fps).
        xdotool windowactivate --sync "$dialog" key --clearmodifiers Tab Tab End Up Up Up
        xdotool key --clearmodifiers Return
    else
        echo "$name: no format dialog" | tee "$OUTDIR/$name.error"
    fi
    sleep 0.5
    xdotool mousemove --window "$window" 272 344 click 1 # Preview
    sleep "$seconds"
    import -window root "$OUTDIR/$name.png"
    xdotool getwindowname "$window" >"$OUTDIR/$name.title"
    grep -E '^Vm(RSS|HWM)' "/proc/$pid/status" >"$OUTDIR/$name.memory" # for the record only
    xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
    wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
    wait "$pid"
    echo $? >"$OUTDIR/$name.status"
    (cd "$OUTDIR/$name" && ls -1 -- *.jpg 2>/dev/null) >"$OUTDIR/$name.list"
}

# 16 x 16 checkers moving right slowly: 2 pixels a frame, 10 a second at the 5 frames a
# second chosen in the dialog, so the 1, 2, 4 and 8 s between cycles shift them by 10, 20, 40 and 80 pixels, never
# near a whole 32-pixel period (where the picture would look still), and half or more of
# their pixels flip between black and white. (The fast movement, 8 pixels a frame, repeats
# the picture every 4 frames: cycles 4 or 8 s apart could see no change at all.)
v4l2-ctl -d /dev/video0 -c test_pattern=10 -c horizontal_movement=4
# Cycles come 8, 4, 2, 1, 1, ... seconds apart.
run_case moving 20

# The same checkers standing still, without the changing text: byte-identical frames.
v4l2-ctl -d /dev/video0 -c horizontal_movement=3 -c osd_text_mode=2
# The first cycle (8 s) compares against nothing; the second (4 s later) sees no change.
run_case still 14
exit 0
