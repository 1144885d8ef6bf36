#!/usr/bin/env bash
# Runs inside the vivid machine: a PipeWire session in which vivid is a camera node, then the
# whole program under Xvfb and openbox with a moving pattern. Leaves the snapshot list, the
# last title, a screenshot and the program's open descriptors in $OUTDIR for
# vivid_pipewire_program_test.sh to judge.
# Usage: vivid_pipewire_guest_scenario.sh PROGRAM HARNESS_DIR
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
harness=$2
: "${OUTDIR:?run this through run-in-guest.sh}"
# shellcheck disable=SC1091
source "$harness/pipewire-session.sh" || { echo "no PipeWire session"; exit 1; }
pw_camera_wait || { echo "vivid is no PipeWire camera node"; exit 1; }
unset WEBCAM_DEMO_CAPTURE # the program must find the PipeWire camera by itself

start_guest_x_session "$OUTDIR" || exit 1

# 16 x 16 checkers moving right 2 pixels a frame. The PipeWire driver connects at the size's
# highest rate (40 fps at 640x360), where 2 and 4 s move the checkers by whole periods and the
# picture looks still; so the scenario picks 5 fps in the format dialog, as a user would, and
# the cycles 8, 4, 2 and 1 s apart see 80, 40, 20 and 10 pixels of movement.
v4l2-ctl -d /dev/video0 -c test_pattern=10 -c horizontal_movement=4

name=moving
mkdir -p "$OUTDIR/$name"
(cd "$OUTDIR/$name" && exec "$program") >"$OUTDIR/$name.log" 2>&1 &
pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Webcam Demo$' | head -n1)
if [ -z "$window" ]; then
    echo "$name: no window" | tee "$OUTDIR/$name.error"
    kill "$pid"
    exit 0
fi
sleep 1
# Connect: the watch timer starts (again at each click). Connect fails when the stream is not
# linked within its 0.5 s bound, as it must when the session manager is stopped; a loaded
# machine (other guests beside this one) looks the same to the program and failed three Connects
# of six. So the scenario clicks again, as a user would and as the capture tests retry Connect,
# at most three times, and says how many clicks it took.
failures() { grep -c 'capture.window: Connect .* failed' "$OUTDIR/$name.log"; }
for click in 1 2 3; do
    before=$(failures)
    xdotool mousemove --window "$window" 45 306 click 1
    sleep 1.5
    [ "$(failures)" -eq "$before" ] && break
done
echo "$click $(failures)" >"$OUTDIR/$name.connects"
xdotool mousemove --window "$window" 288 306 click 1 # Configuration
dialog=$(timeout 20 xdotool search --sync --onlyvisible --name '^Video Format$' | head -n1)
if [ -n "$dialog" ]; then
    # Focus starts on the pixel format; the rates are listed fastest first, so End and three
    # steps up give 5 fps (the slowest are 1, 2, 4, 5 fps).
    xdotool windowactivate --sync "$dialog" key --clearmodifiers Tab Tab End Up Up Up
    import -window "$dialog" "$OUTDIR/dialog.png"
    xdotool key --clearmodifiers Return
else
    echo "no format dialog" >"$OUTDIR/dialog.error"
fi
sleep 0.5
xdotool mousemove --window "$window" 272 344 click 1 # Preview
# The watch's first cycle comes 8 s after Connect and snapshots whatever the preview area shows
# then: the grey panel if the camera's first picture has not come yet (a renegotiation to 5 fps
# in a loaded machine can take that long). So the time the picture is first seen on the screen
# is kept, for the judge to tell such a snapshot from one of a picture that went missing.
until=$(($(date +%s) + 20))
while [ "$(date +%s)" -lt "$until" ]; do
    if [ ! -s "$OUTDIR/$name.first-picture" ] &&
        import -window "$window" -crop 352x288+0+0 +repage "$OUTDIR/probe.png" 2>/dev/null; then
        spread=$(convert "$OUTDIR/probe.png" -colorspace Gray -format '%[fx:standard_deviation]' info: 2>/dev/null)
        if awk -v s="${spread:-0}" 'BEGIN { exit !(s > 0.15) }'; then
            date '+%Y%m%d %H%M%S' >"$OUTDIR/$name.first-picture"
        fi
    fi
    sleep 0.5
done
rm -f "$OUTDIR/probe.png"
import -window root "$OUTDIR/$name.png"
xdotool getwindowname "$window" >"$OUTDIR/$name.title"
# Every descriptor the program holds, by what it points at: a /dev/video* among them would
# mean it opened the camera itself instead of going through PipeWire.
ls -l "/proc/$pid/fd" | awk '{ print $NF }' >"$OUTDIR/$name.fds"
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
wait "$pid"
echo $? >"$OUTDIR/$name.status"
(cd "$OUTDIR/$name" && ls -1 -- *.jpg 2>/dev/null) >"$OUTDIR/$name.list"
exit 0
