#!/usr/bin/env bash
# Runs inside the vivid machine: the harness's libcamera camera (vimc behind libcamera and
# PipeWire's libcamera monitor), then the whole program under Xvfb and openbox, Connect and
# Preview only. The camera's picture is made to move from its own sensor (its noise pattern). Leaves the snapshot list, the last title, a screenshot, the program's log and its
# open descriptors in $OUTDIR for libcamera_program_test.sh to judge.
# Usage: libcamera_guest_scenario.sh PROGRAM HARNESS_DIR
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
harness=$2
: "${OUTDIR:?run this through run-in-guest.sh}"
# shellcheck disable=SC1091
source "$harness/libcamera-session.sh" || { echo "no libcamera session"; exit 1; }
unset WEBCAM_DEMO_CAPTURE # the program must find the PipeWire camera by itself
export QT_LOGGING_RULES='capture.*.info=true'

start_guest_x_session "$OUTDIR" || exit 1

# The sensor libcamera streams from ("Sensor B"), by its V4L2 sub-device.
sensor=
for dev in /sys/class/video4linux/v4l-subdev*; do
    [ "$(cat "$dev/name")" = "Sensor B" ] && sensor=/dev/$(basename "$dev")
done
[ -n "$sensor" ] || { echo "no Sensor B sub-device" | tee "$OUTDIR/sensor.error"; exit 0; }
# The sensor's noise pattern: a new picture every frame, so the watch sees motion in every cycle
# (a change of test pattern every so often may change only one or two colour channels, which
# the watch does not count, or repeat at one of its periods).
v4l2-ctl -d "$sensor" -L | grep -i noise >"$OUTDIR/pattern.txt"
noise=$(sed -n 's/^ *\([0-9]*\): Noise.*/\1/p' "$OUTDIR/pattern.txt")
v4l2-ctl -d "$sensor" -c test_pattern="${noise:-21}"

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
xdotool mousemove --window "$window" 45 306 click 1 # Connect: the watch timer starts
sleep 1
xdotool mousemove --window "$window" 272 344 click 1 # Preview
sleep 20
import -window root "$OUTDIR/$name.png"
xdotool getwindowname "$window" >"$OUTDIR/$name.title"
ls -l "/proc/$pid/fd" | awk '{ print $NF }' >"$OUTDIR/$name.fds"
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
wait "$pid"
echo $? >"$OUTDIR/$name.status"
(cd "$OUTDIR/$name" && ls -1 -- *.jpg 2>/dev/null) >"$OUTDIR/$name.list"
exit 0
