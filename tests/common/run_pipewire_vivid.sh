#!/usr/bin/env bash
# Runs a capture test binary inside the vivid virtual machine with or without a PipeWire
# session (udev, a session bus, PipeWire, WirePlumber) in which vivid is a camera node; exit 77
# (skip) without the harness or the PipeWire packages.
# Usage: run_pipewire_vivid.sh HARNESS_DIR BINARY GTEST_FILTER SESSION
#   SESSION  full:     PipeWire and WirePlumber, vivid is a camera node
#            two:      the same with two vivid cameras
#            nocamera: the PipeWire daemon alone (no session manager, so no camera node)
#            none:     no daemon at all
#            uvc:      vivid removed, the harness's USB webcam (uvcvideo) the session's camera
# The binary sees the session as PW_SESSION.
# SPDX-License-Identifier: MIT
set -u
harness="$1"
binary="$2"
filter="$3"
session="${4:-full}"
if [ ! -x "$harness/run-in-guest.sh" ] || [ ! -f "$harness/pipewire-session.sh" ]; then
    echo "SKIP: no vivid harness with pipewire-session.sh at $harness"
    exit 77
fi
for tool in pipewire wireplumber pw-cli; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done
vivid_options='node_types=0x1 num_inputs=1'
case "$session" in
two)
    # pw_camera_wait returns with the first camera node; the session manager announces the
    # second one later, how much later depending on the machine's load (seconds in a loaded
    # emulated guest). The tests start once the session lists both, so that their own waits
    # judge the program's listing, not the session manager's pace.
    vivid_options='n_devs=2 node_types=0x1,0x1 num_inputs=1,1'
    start="source '$harness/pipewire-session.sh' && pw_camera_wait &&
           for i in \$(seq 600); do
               [ \$(pw-cli ls Node 2>/dev/null | grep -c 'media.class = \"Video/Source\"') -ge 2 ] && break
               sleep 0.1
           done && export PW_CAMERA_ID PW_PID WP_PID" ;;
full)
    start="source '$harness/pipewire-session.sh' && pw_camera_wait && export PW_CAMERA_ID PW_PID WP_PID" ;;
nocamera)
    # The daemon alone: started as the session does, with WirePlumber ended at once.
    start="source '$harness/pipewire-session.sh' && pw_session_stop &&
           { pipewire >>\"\$OUTDIR/pipewire.log\" 2>&1 & PW_PID=\$!; } &&
           for i in \$(seq 100); do [ -S \"\$XDG_RUNTIME_DIR/pipewire-0\" ] && break; sleep 0.05; done &&
           sleep 0.5" ;;
none)
    start="true" ;;
uvc)
    state="${VIVID_STATE:-${XDG_CACHE_HOME:-$HOME/.cache}/vivid-harness}"
    if [ ! -x "$harness/uvc-camera.sh" ]; then
        echo "SKIP: no USB webcam in the harness (uvc-camera.sh missing)"
        exit 77
    fi
    # The camera is built once and cached in the harness's state folder (as run_uvc.sh does),
    # so this session does not depend on another test having built it first.
    if ! VIVID_STATE=$state bash "$harness/uvc-camera.sh" build; then
        echo "uvc-camera.sh build failed (it needs apt-get update done, make, gcc and the network)"
        exit 1
    fi
    start="rmmod vivid && source '$harness/uvc-camera.sh' && uvc_start >/dev/null &&
           source '$harness/pipewire-session.sh' && pw_camera_wait && export PW_CAMERA_ID PW_PID WP_PID" ;;
*)
    echo "unknown session '$session'"
    exit 2 ;;
esac
"$harness/run-in-guest.sh" -t 240 -V "$vivid_options" \
    ${VIVID_STATE:+-e "VIVID_STATE=$VIVID_STATE"} -e QT_QPA_PLATFORM=offscreen -e "PW_SESSION=$session" \
    -e "ASAN_OPTIONS=${ASAN_OPTIONS:-}" -e "LSAN_OPTIONS=${LSAN_OPTIONS:-}" \
    -e "QT_LOGGING_RULES=${QT_LOGGING_RULES:-}" -e "QT_MESSAGE_PATTERN=${QT_MESSAGE_PATTERN:-%{message}}" -- \
    "$start && '$binary' --gtest_color=no --gtest_filter='$filter' 2>&1"
status=$?
if [ "$status" -eq 125 ]; then
    echo "vivid harness failure (status 125)"
fi
exit "$status"
