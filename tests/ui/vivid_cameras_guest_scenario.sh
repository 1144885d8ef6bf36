#!/usr/bin/env bash
# Runs inside the vivid machine with two vivid cameras (vivid.0 at /dev/video0, vivid.1 at
# /dev/video1): the whole program under Xvfb, driven by keyboard. Run 1 chooses the second
# camera in the format dialog, then its size, rate and brightness; run 2, after a restart with
# that camera reset, only connects; run 3 after both cameras were replugged; run 5 connected
# and previewing while both are replugged; run 4 with the chosen camera gone. Leaves per run
# the node the
# program holds and what v4l2-ctl reads from it in $OUTDIR for vivid_cameras_test.sh.
# Usage: vivid_cameras_guest_scenario.sh PROGRAM
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
: "${OUTDIR:?run this through run-in-guest.sh}"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/xdg}
export XDG_CONFIG_HOME=$OUTDIR/config
mkdir -p "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
export WEBCAM_DEMO_CAPTURE=v4l2
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_ENABLE_HIGHDPI_SCALING
start_guest_x_session "$OUTDIR" || exit 1

pid=""
window=""
start_program() { # start_program NAME
    (cd "$OUTDIR" && exec "$program") >"$OUTDIR/$1.log" 2>&1 &
    pid=$!
    window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Webcam Demo$' | head -n1)
    [ -n "$window" ] || { echo "$1: no window" | tee -a "$OUTDIR/errors"; return 1; }
    sleep 1
}
stop_program() {
    xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
    wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
    wait "$pid" 2>/dev/null
}
connect() {
    xdotool mousemove --window "$window" 45 306 click 1
    sleep 1.5
}
# open_dialog NAME KEYS...: opens the format dialog and types the keys into it; the last key
# is expected to close it.
open_dialog() {
    local name=$1 dialog
    shift
    xdotool mousemove --window "$window" 288 306 click 1
    dialog=$(timeout 20 xdotool search --sync --onlyvisible --name '^Video Format$' | head -n1)
    [ -n "$dialog" ] || { echo "$name: no format dialog" | tee -a "$OUTDIR/errors"; return 1; }
    xdotool windowactivate --sync "$dialog"
    sleep 0.5
    [ "$name" = dialog2 ] && import -window "$dialog" "$OUTDIR/dialog-format.png"
    local key
    for key in "$@"; do
        if [ "$key" = shot ]; then
            sleep 0.5
            import -window "$dialog" "$OUTDIR/dialog-picture.png"
            continue
        fi
        xdotool key --clearmodifiers "$key"
        sleep 0.3
    done
    wait_for 20 sh -c "! xdotool search --onlyvisible --name '^Video Format\$' >/dev/null" ||
        echo "$name: the dialog stayed open" | tee -a "$OUTDIR/errors"
    sleep 1.5
}
# record NAME: the video node the program holds, and its mode and brightness.
record() {
    local node
    node=$(ls -l "/proc/$pid/fd" 2>/dev/null | grep -o '/dev/video[0-9]*' | sort -u | head -n1)
    echo "${node:-none}" >"$OUTDIR/$1.node"
    if [ -n "$node" ]; then
        v4l2-ctl -d "$node" -D | sed -n -E 's/^\s*Bus info\s*:\s*//p' | head -n1 >"$OUTDIR/$1.bus"
        v4l2-ctl -d "$node" --get-fmt-video --get-parm -C brightness >"$OUTDIR/$1.device" 2>&1
    fi
}

# Run 1: connect (driver 0: the first camera), choose the second camera (Alt+C: the Camera
# row; Down: the next camera; Return: OK), then in the dialog again 640x480 (the third size),
# 5 fps (the fourth rate from the slowest: the list goes fastest first) and, on the Picture
# tab, brightness two pages up.
start_program run1 || exit 1
connect
record run1-before
open_dialog dialog1 alt+c Down Return
record run1-switched
open_dialog dialog2 Tab Home Down Down Tab End Up Up Up alt+i Prior Prior shot Return
record run1-chosen
stop_program
cp "$XDG_CONFIG_HOME/webcam-demo/webcam-demo.conf" "$OUTDIR/settings-after-run1.conf" 2>/dev/null

# The camera as another program would leave it: another size, rate and brightness.
v4l2-ctl -d /dev/video1 -c brightness=128 --set-fmt-video=width=320,height=180 --set-parm=25
start_program run2 || exit 1
connect
record run2
stop_program

# Both cameras replugged (vivid's one platform device unbound and bound again): the chosen
# camera is known again by its bus info, whatever PipeWire or udev did meanwhile.
echo vivid.0 >/sys/bus/platform/drivers/vivid/unbind
sleep 0.5
echo vivid.0 >/sys/bus/platform/drivers/vivid/bind
wait_for 10 test -e /dev/video1
start_program run3 || exit 1
connect
record run3
stop_program

# Run 5: connected to the second camera (the one last chosen) and previewing; the settings file
# then moved away, so that nothing remembered leads back to that camera, its mode or its
# brightness; both cameras replugged, and both come back at once. With no click the program
# connects again to the camera it had, in the mode and brightness it had, and not to the first.
export QT_LOGGING_RULES=capture.window.info=true
start_program run5 || exit 1
unset QT_LOGGING_RULES
connect
xdotool mousemove --window "$window" 272 344 click 1 # Preview
sleep 2
mv "$XDG_CONFIG_HOME/webcam-demo/webcam-demo.conf" "$OUTDIR/settings-run5.conf"
echo vivid.0 >/sys/bus/platform/drivers/vivid/unbind
sleep 2
import -window "$window" "$OUTDIR/run5-waiting.png"
echo vivid.0 >/sys/bus/platform/drivers/vivid/bind
wait_for 10 test -e /dev/video1
sleep 4
record run5
import -window "$window" "$OUTDIR/run5-back.png"
stop_program
mv "$OUTDIR/settings-run5.conf" "$XDG_CONFIG_HOME/webcam-demo/webcam-demo.conf"

# The chosen camera gone: vivid's disconnect control, held by another process, makes every
# open of it fail with ENODEV, as an unplugged camera whose node has not gone yet. Driver 0 is
# the first camera again.
sleep 3600 </dev/video1 &
holder=$!
v4l2-ctl -d /dev/video1 -c disconnect=1
start_program run4 || exit 1
connect
record run4
stop_program
kill "$holder"
exit 0
