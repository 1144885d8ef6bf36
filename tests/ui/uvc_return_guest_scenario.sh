#!/usr/bin/env bash
# Runs inside the vivid machine after run_uvc.sh started the USB camera: the whole program under
# Xvfb and openbox, driven by clicks. Connect with the camera unplugged (the panel says no camera
# was found); replug, Connect and Preview, the watch left running; unplug while previewing (the
# preview area says the camera is awaited); replug with no click, and the preview and the
# watch's snapshots go on. Leaves window captures at each step, the snapshot names before and
# after, the seconds from the replug to the first snapshot after it, the program's log and its
# exit status in $OUTDIR/NAME for uvc_return_program_test.sh to judge.
# Usage: uvc_return_guest_scenario.sh PROGRAM NAME [DEPTH]
#   DEPTH: the X screen's bits a pixel: 24 (the pictures go to the X server from shared memory)
#   or 16 (the toolkit paints them).
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
name=$2
depth=${3:-24}
: "${OUTDIR:?run this through run_uvc.sh}"
: "${UVC_TOOL:?run this through run_uvc.sh}"
export QT_QPA_PLATFORM=xcb
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_ENABLE_HIGHDPI_SCALING

out=$OUTDIR/$name
mkdir -p "$out/shots" "$out/screens"
start_guest_x_session "$out" "$depth" || exit 1
now() { date +%s.%N; }
snapshots() { (cd "$out/shots" && ls -1 -- *.jpg 2>/dev/null); }
capture() { import -window "$window" "$out/screens/$1.png"; }

bash "$UVC_TOOL" unplug >>"$out/uvc.log" 2>&1 || { echo "unplug failed" | tee "$out/error"; exit 0; }
(cd "$out/shots" && export XDG_CONFIG_HOME=$out/config \
    QT_LOGGING_RULES="${QT_LOGGING_RULES:+$QT_LOGGING_RULES;}capture.window.info=true" &&
    exec "$program") >"$out/program.log" 2>&1 &
pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Webcam Demo$' | head -n1)
if [ -z "$window" ]; then
    echo "no window" | tee "$out/error"
    kill "$pid"
    exit 0
fi
sleep 1
xdotool mousemove --window "$window" 45 306 click 1 # Connect, with no camera
sleep 2
capture no-camera

bash "$UVC_TOOL" replug >>"$out/uvc.log" 2>&1
camera_node() { pw-cli ls Node 2>/dev/null | grep -q 'media.class = "Video/Source"'; }
[ "${WEBCAM_DEMO_CAPTURE:-}" = pipewire ] && wait_for 30 camera_node
xdotool mousemove --window "$window" 45 306 click 1 # Connect
sleep 1
xdotool mousemove --window "$window" 272 344 click 1 # Preview
# The watch's first look is 8 s after Connect, then every 4, 2 or 1 s while the picture moves.
wait_for 40 sh -c "ls '$out/shots'/*.jpg >/dev/null 2>&1"
sleep 3
capture live
snapshots >"$out/before"

bash "$UVC_TOOL" unplug >>"$out/uvc.log" 2>&1
sleep 3
capture waiting
snapshots >"$out/while-away"

replugged=$(now)
bash "$UVC_TOOL" replug >>"$out/uvc.log" 2>&1 &
replug=$!
# The first snapshot written after the replug, with no click.
first=""
for ((i = 0; i < 600; i++)); do
    snapshots >"$out/now" # (no /dev/fd in the guest for a process substitution)
    if [ -n "$(comm -13 "$out/while-away" "$out/now")" ]; then
        first=$(now)
        break
    fi
    sleep 0.1
done
wait "$replug"
[ -n "$first" ] && echo "$first - $replugged" | bc >"$out/replug-to-snapshot"
sleep 6
capture back
snapshots >"$out/after"
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
wait "$pid"
echo $? >"$out/status"
exit 0
