#!/usr/bin/env bash
# Runs a test inside the vivid virtual machine with the USB webcam of uvc-camera.sh as the only
# camera (vivid unloaded first), reached through V4L2 or through a PipeWire session; exit 77
# (skip) without the harness, or without PipeWire for the PipeWire path. Builds the camera
# (uvc-camera.sh build, about 20 s the first time, cached in the harness's state folder).
# Usage: run_uvc.sh HARNESS_DIR PATH(v4l2|pipewire) SECONDS COMMAND
#   COMMAND runs in the guest with UVC_TOOL (uvc-camera.sh), UVC_NODE, UVC_LOG (the feeder's
#   log, in $OUTDIR) and WEBCAM_DEMO_CAPTURE set, and PipeWire's session for the pipewire path.
# Environment: UVC_OUT, the output folder (default: a new one, kept and named when not empty);
#   UVC_FEEDER, the first camera's feeder options; UVC_NODROP, UVC_ISO_DROP, UVC_PRODUCT as
#   uvc-camera.sh.
# SPDX-License-Identifier: MIT
set -u
harness=$1
path=$2
seconds=$3
command=$4
if [ ! -x "$harness/run-in-guest.sh" ] || [ ! -f "$harness/uvc-camera.sh" ]; then
    echo "SKIP: no vivid harness with uvc-camera.sh at $harness"
    exit 77
fi
if [ "$path" = pipewire ]; then
    for tool in pipewire wireplumber pw-cli; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
            exit 77
        fi
    done
fi
state=${VIVID_STATE:-${XDG_CACHE_HOME:-$HOME/.cache}/vivid-harness}
if ! VIVID_STATE=$state bash "$harness/uvc-camera.sh" build; then
    echo "uvc-camera.sh build failed (it needs apt-get update done, make, gcc and the network)"
    exit 1
fi
out=${UVC_OUT:-}
[ -z "$out" ] || { rm -rf "$out" && mkdir -p "$out"; }

start="rmmod vivid && export UVC_TOOL='$harness/uvc-camera.sh' UVC_LOG=\$OUTDIR/feeder.log &&
       UVC_NODE=\$(bash \"\$UVC_TOOL\" start ${UVC_FEEDER:-}) && export UVC_NODE &&
       echo \"USB camera at \$UVC_NODE\""
if [ "$path" = pipewire ]; then
    start="$start && source '$harness/pipewire-session.sh' && pw_camera_wait &&
           echo \"PipeWire camera node \$PW_CAMERA_ID\""
fi
"$harness/run-in-guest.sh" -t "$seconds" ${out:+-o "$out"} -e "VIVID_STATE=$state" \
    -e QT_QPA_PLATFORM=offscreen -e "WEBCAM_DEMO_CAPTURE=$path" \
    -e "UVC_NODROP=${UVC_NODROP:-0}" -e "UVC_ISO_DROP=${UVC_ISO_DROP:-0}" \
    -e "UVC_PRODUCT=${UVC_PRODUCT:-}" \
    -e "QT_LOGGING_RULES=${QT_LOGGING_RULES:-}" -- \
    "$start && { $command; } 2>&1; status=\$?; dmesg | grep -i -A5 'general protection' && echo 'guest kernel fault (harness, not the program)'; exit \$status"
status=$?
if [ "$status" -eq 125 ]; then
    echo "vivid harness failure (status 125)"
fi
exit "$status"
