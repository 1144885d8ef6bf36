#!/usr/bin/env bash
# Runs inside the vivid machine after run_uvc.sh started the USB camera (uvc-camera.sh; every
# 5th frame cut short, delivered flagged when UVC_NODROP=1): the whole program under Xvfb and
# openbox, Connect and Preview alone (no dialog), the watch left running, the camera held at
# 10 fps by a remembered mode (see remember_mode below). Once on the path WEBCAM_DEMO_CAPTURE
# names for SECONDS. Leaves the snapshots, window captures every 20 s, the last title, the
# camera id it remembered the mode for, the program's log and the exit status in $OUTDIR/NAME
# for uvc_program_test.sh to judge.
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

# camera_id: the id the program gives the USB camera on the path under test, made of what the
# program itself reads: on V4L2 "v4l2:" + bus info + "|" + card (VIDIOC_QUERYCAP) + "|" + the
# USB device's serial (sysfs); on PipeWire "pipewire:" + the camera node's
# api.v4l2.cap.bus_info + "|" + api.v4l2.cap.card (its node.name when it has no bus info).
camera_id() {
    case ${WEBCAM_DEMO_CAPTURE:-} in
    v4l2)
        local info bus card device serial
        info=$(v4l2-ctl -d "$UVC_NODE" --info) || return 1
        bus=$(sed -n -E 's/^\s*Bus info\s*:\s*//p' <<<"$info" | head -n1)
        card=$(sed -n -E 's/^\s*Card type\s*:\s*//p' <<<"$info" | head -n1)
        # The node's device is the USB interface; the USB device above it has the serial.
        device=$(readlink -f "/sys/class/video4linux/${UVC_NODE#/dev/}/device") || return 1
        serial=$(head -n1 "$device/../serial" 2>/dev/null)
        [ -n "$bus" ] && [ -n "$card" ] && [ -n "$serial" ] || return 1
        echo "v4l2:$bus|$card|$serial"
        ;;
    pipewire)
        pw-dump | jq -e -r '[.[] | select(.type == "PipeWire:Interface:Node") | .info.props
                | select(."media.class" == "Video/Source")]
            | if length == 1 then .[0] else error("\(length) camera nodes, not one") end
            | if (."api.v4l2.cap.bus_info" // "") != ""
              then "pipewire:" + ."api.v4l2.cap.bus_info" + "|" + (."api.v4l2.cap.card" // "")
              else "pipewire:" + (."node.name" // ."object.path") end'
        ;;
    *) return 1 ;;
    esac
}

# remember_mode CONFIG_HOME ID: writes the program's settings file under CONFIG_HOME with one
# camera, ID, at YUYV 640x480 and 1/10 s a frame: the mode Connect then sets in place of the
# one its rule chooses (the fastest rate, 30 fps).
#
# Why 10 fps: the feeder's pattern repeats exactly every 60 frames, 2 s at 30 fps, and the
# watch looks every 8, 4, 2 or 1 s. At 30 fps each 8, 4 or 2 s look sees the same picture as
# the look before (only the frame counter differs, fewer than 600 pixels): a quiet cycle, which
# sets 8 s again, so the watch can stay in step with the pattern and write nothing for minutes
# while the preview moves all along. At 10 fps the pattern repeats every 6 s, and 8, 4, 2 and
# 1 s are 1.33, 0.67, 0.33 and 0.17 of it: every look sees it moved, as in a room with motion.
#
# Why a remembered mode: it is the program's own way to keep a camera's rate, and it works on
# both paths alike. A rate set on the camera beforehand does not last (Connect sets the mode
# its rule chooses), the camera's list of rates belongs to the harness, and the format dialog
# driven by keys would rest on its layout. A remembered mode that does not take (an id that is
# not the program's) would silently leave 30 fps, so uvc_program_test.sh checks in the
# feeder's log that the watched stream ran at 10 fps, and in the program's log that Connect
# applied the mode.
remember_mode() { # remember_mode CONFIG_HOME ID
    # Quoted, with \ and " escaped: QSettings reads an unquoted value with a comma as a list.
    local id=${2//\\/\\\\}
    id=${id//\"/\\\"}
    mkdir -p "$1/webcam-demo" &&
        printf '%s\n' '[General]' 'version=1' '' '[cameras]' "1\\id=\"$id\"" '1\pixelFormat=YUYV' \
            '1\width=640' '1\height=480' '1\interval=1/10' 'size=1' \
            >"$1/webcam-demo/webcam-demo.conf"
}

if ! id=$(camera_id) || [ -z "$id" ]; then
    echo "no id for the camera on ${WEBCAM_DEMO_CAPTURE:-no path}" | tee "$out/error"
    exit 0
fi
echo "$id" >"$out/camera-id"
# A settings folder of this run's own: no settings file of the host's (the guest sees the
# host's files) reaches the program.
config=$out/config
remember_mode "$config" "$id" || { echo "no settings file" | tee "$out/error"; exit 0; }

start_guest_x_session "$out" || exit 1

# The program's log names the camera Connect opened (its id) and says whether the remembered
# mode was applied; uvc_program_test.sh reads it. These rules come last, so they win.
(cd "$out/shots" && export XDG_CONFIG_HOME=$config \
    QT_LOGGING_RULES="${QT_LOGGING_RULES:+$QT_LOGGING_RULES;}capture.drivers.info=true;capture.settings.info=true" &&
    exec "$program") >"$out/program.log" 2>&1 &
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
