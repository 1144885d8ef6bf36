#!/usr/bin/env bash
# What the vivid machine's emulation does to the per-frame costs: the same frame-path
# benchmarks (a plain copy, libyuv's SIMD rows, libyuv's C rows) on this host and inside the
# vivid machine, in one run, with each row's slow-down. The machine runs without hardware
# virtualisation, so its CPU seconds (the peers benchmark's) weigh vector code far more heavily
# than a real CPU does.
# Usage: run_emulation.sh [BUILD_DIR]   (default build/ci)
# SPDX-License-Identifier: MIT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build/ci}" && pwd)
vivid=${WEBCAM_VIVID_DIR:-$root/../shared/tools/vivid}
binary="$build/bench/capture/bench_capture"
[ -x "$binary" ] || { echo "build $binary first"; exit 1; }
filter='(copyFrameBytes|convert|framePath|framePathScalar)/Yuyv/640/480'
run() { "$@" --benchmark_filter="$filter" --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"/ { gsub(/"/, "", $1); sub(/\/real_time$/, "", $1); print $1, $3 }'; }
host=$(mktemp) guest=$(mktemp)
trap 'rm -f "$host" "$guest"' EXIT
QT_QPA_PLATFORM=offscreen run "$binary" >"$host"
"$vivid/run-in-guest.sh" -t 300 -e QT_QPA_PLATFORM=offscreen -- \
    "'$binary' --benchmark_filter='$filter' --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null" |
    awk -F, '/^"/ { gsub(/"/, "", $1); sub(/\/real_time$/, "", $1); print $1, $3 }' >"$guest"
echo "640x480 YUYV frame, ms of real time (host and vivid machine, same binary, same run)"
awk 'NR == FNR { t[$1] = $2; next }
    $1 in t { g[$1] = $2; printf "%-34s %9.3f %9.3f %8.0fx\n", $1, t[$1], $2, $2 / t[$1] }
    END { s = "framePathScalar/Yuyv/640/480"; v = "framePath/Yuyv/640/480"
          if (t[v] > 0 && g[v] > 0)
              printf "libyuv C rows / SIMD rows: %.2fx on the host, %.2fx in the vivid machine\n",
                  t[s] / t[v], g[s] / g[v] }' "$host" "$guest"
