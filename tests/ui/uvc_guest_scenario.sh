#!/usr/bin/env bash
# Runs inside the vivid machine after run_uvc.sh started the USB camera (uvc-camera.sh; every
# 5th frame cut short, delivered flagged when UVC_NODROP=1): the whole program under Xvfb and
# openbox, Connect and Preview alone (no dialog), the watch left running. Once on the path
# WEBCAM_DEMO_CAPTURE names for SECONDS. Leaves the snapshots, window captures every 20 s, the
# last title and the exit status in $OUTDIR/NAME for uvc_program_test.sh to judge.
# Usage: uvc_guest_scenario.sh PROGRAM NAME SECONDS
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
name=$2
seconds=$3
: "${OUTDIR:?run this through run_uvc.sh}"
export QT_QPA_PLATFORM=xcb # this scenario's X server, at scale 1
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_ENABLE_HIGHDPI_SCALING

out=$OUTDIR/$name
mkdir -p "$out/shots" "$out/screens"
start_guest_x_session "$out" || exit 1

(cd "$out/shots" && exec "$program") >"$out/program.log" 2>&1 &
pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Webcam Demo$' | head -n1)
if [ -z "$window" ]; then
    echo "no window" | tee "$out/error"
    kill "$pid"
    exit 0
fi
sleep 1
xdotool mousemove --window "$window" 45 306 click 1 # Connect: the watch timer starts
sleep 0.5
xdotool mousemove --window "$window" 272 344 click 1 # Preview
for ((t = 0; t < seconds; t += 20)); do
    sleep 20
    import -window "$window" "$out/screens/$(printf '%04d' $((t + 20))).png"
done
xdotool getwindowname "$window" >"$out/title"
grep -E '^Vm(RSS|HWM)' "/proc/$pid/status" >"$out/memory" # for the record only
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
wait "$pid"
echo $? >"$out/status"
(cd "$out/shots" && ls -1 -- *.jpg 2>/dev/null) >"$out/list"
exit 0
