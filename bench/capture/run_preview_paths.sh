#!/usr/bin/env bash
# Runs bench_capture_paths in one boot of the vivid machine with a PipeWire session: the same
# vivid mode (YUYV 640x480 at 25 fps) previewed through V4L2 and then through PipeWire.
# Usage: run_preview_paths.sh [BUILD_DIR] [SECONDS]   (defaults: build/dev, 60)
# SPDX-License-Identifier: MIT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build/dev}" && pwd)
seconds=${2:-60}
vivid=${WEBCAM_VIVID_DIR:-$root/../shared/tools/vivid}
binary="$build/bench/capture/bench_capture_paths"
[ -x "$binary" ] || { echo "build $binary first (cmake --build --preset dev)"; exit 1; }
"$vivid/run-in-guest.sh" -t $((4 * seconds + 120)) -V 'node_types=0x1 num_inputs=1' \
    -e QT_QPA_PLATFORM=offscreen -e "BENCH_PREVIEW_SECONDS=$seconds" -- \
    "source '$vivid/pipewire-session.sh' && pw_camera_wait && export PW_PID &&
     '$binary' --benchmark_counters_tabular=true 2>&1"
