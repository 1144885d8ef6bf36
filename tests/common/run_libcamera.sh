#!/usr/bin/env bash
# Runs a capture test binary inside the vivid virtual machine with the harness's libcamera
# camera: vimc in place of vivid, driven by libcamera and shown by PipeWire's libcamera monitor
# (libcamera-session.sh). Builds the camera's kernel module once into the harness's state folder.
# Exit 77 (skip) without the harness, its libcamera session or the PipeWire packages.
# Usage: run_libcamera.sh HARNESS_DIR BINARY GTEST_FILTER
# The binary sees PW_SESSION=libcamera.
# SPDX-License-Identifier: MIT
set -u
harness="$1"
binary="$2"
filter="$3"
if [ ! -x "$harness/run-in-guest.sh" ] || [ ! -f "$harness/libcamera-session.sh" ]; then
    echo "SKIP: no vivid harness with libcamera-session.sh at $harness"
    exit 77
fi
for tool in pipewire wireplumber pw-cli; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done
state="${VIVID_STATE:-${XDG_CACHE_HOME:-$HOME/.cache}/vivid-harness}"
if ! VIVID_STATE=$state bash "$harness/libcamera-session.sh" build; then
    echo "libcamera-session.sh build failed (it needs apt-get update done, make, gcc and the network)"
    exit 1
fi
"$harness/run-in-guest.sh" -t 280 -e "VIVID_STATE=$state" -e QT_QPA_PLATFORM=offscreen \
    -e PW_SESSION=libcamera \
    -e "ASAN_OPTIONS=${ASAN_OPTIONS:-}" -e "LSAN_OPTIONS=${LSAN_OPTIONS:-}" \
    -e "QT_LOGGING_RULES=${QT_LOGGING_RULES:-capture.*.info=true}" \
    -e "QT_MESSAGE_PATTERN=${QT_MESSAGE_PATTERN:-%{message}}" -- \
    "source '$harness/libcamera-session.sh' && export PW_CAMERA_ID PW_PID WP_PID &&
     '$binary' --gtest_color=no --gtest_filter='$filter' 2>&1"
status=$?
if [ "$status" -eq 125 ]; then
    echo "vivid harness failure (status 125)"
fi
exit "$status"
