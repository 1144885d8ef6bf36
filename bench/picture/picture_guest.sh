#!/usr/bin/env bash
# Runs inside the vivid machine: shows the same still vivid frames (640x480 YUYV) in each of
# the programs given and saves what their preview area shows, for compare_pictures.sh.
# Usage: picture_guest.sh NAME=PROGRAM...  (PNGs in $OUTDIR as NAME-PATTERN.png)
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/../../tests/ui/lib.sh"
. "$(dirname "$0")/../choose_format.sh"
: "${OUTDIR:?run this through run-in-guest.sh}"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/xdg}
mkdir -p "$XDG_RUNTIME_DIR"

start_guest_x_session "$OUTDIR" || exit 1
# Still frames: no movement, no changing text.
v4l2-ctl -d /dev/video0 -c horizontal_movement=3 -c osd_text_mode=2

for job in "$@"; do
    name=${job%%=*}
    program=${job#*=}
    mkdir -p "/tmp/$name"
    (cd "/tmp/$name" && exec "$program") >"$OUTDIR/$name.log" 2>&1 &
    pid=$!
    window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Webcam Demo$' | head -n1)
    [ -n "$window" ] || { echo "$name: no window"; kill "$pid"; continue; }
    sleep 1
    xdotool mousemove --window "$window" 45 306 click 1 # Connect
    sleep 1
    choose_format "$window" YUYV 640 480 10 ||
        { echo "$name: the format dialog did not give 640x480 at 10 fps"; kill "$pid"; continue; }
    xdotool mousemove --window "$window" 272 344 click 1 # Preview
    # 75 % colour bars, 16 x 16 checkers, 1 x 1 checkers (the finest detail) and a grey ramp.
    for pattern in 0 10 12 20; do
        v4l2-ctl -d /dev/video0 -c test_pattern=$pattern
        sleep 2
        import -window "$window" -crop 352x288+0+0 +repage "$OUTDIR/$name-$pattern.png"
    done
    xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
    wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
    wait "$pid" 2>/dev/null
done
exit 0
