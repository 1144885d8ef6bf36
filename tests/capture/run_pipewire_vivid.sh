#!/usr/bin/env bash
# Runs a capture test binary inside the vivid virtual machine with a PipeWire session (udev, a
# session bus, PipeWire, WirePlumber) in which vivid is a camera node; exit 77 (skip) without
# the harness or the PipeWire packages.
# Usage: run_pipewire_vivid.sh HARNESS_DIR BINARY GTEST_FILTER
# SPDX-License-Identifier: MIT
set -u
harness="$1"
binary="$2"
filter="$3"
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
"$harness/run-in-guest.sh" -t 240 -V 'node_types=0x1 num_inputs=1' \
    -e QT_QPA_PLATFORM=offscreen -e "QT_LOGGING_RULES=${QT_LOGGING_RULES:-}" -e "QT_MESSAGE_PATTERN=${QT_MESSAGE_PATTERN:-%{message}}" -- \
    "source '$harness/pipewire-session.sh' && pw_camera_wait && export PW_CAMERA_ID &&
     '$binary' --gtest_color=no --gtest_filter='$filter' 2>&1"
status=$?
if [ "$status" -eq 125 ]; then
    echo "vivid harness failure (status 125)"
fi
exit "$status"
