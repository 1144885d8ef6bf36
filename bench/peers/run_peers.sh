#!/usr/bin/env bash
# The peers benchmark: in one boot of the vivid machine, this program (preview and watch on),
# Motion detecting without pictures and ffmpeg capturing to null, each for the same time on
# the same camera settings; prints CPU seconds, frames and peak resident memory with ratios.
# Usage: run_peers.sh [PROGRAM] [SECONDS] [BASELINE]   (default build/ci/app/webcam-demo, 60 s
# each; BASELINE: another build of the program, measured after it in the same boot)
# Installs motion and ffmpeg when they are missing (needs root or sudo).
# SPDX-License-Identifier: MIT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=$(realpath "${1:-$root/build/ci/app/webcam-demo}")
seconds=${2:-60}
baseline=${3:+$(realpath "$3")}
vivid=${VIVID_DIR:-$root/../shared/tools/vivid}

[ -x "$program" ] || { echo "no program at $program: build it first" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "no program at $baseline" >&2; exit 1; }
[ -x "$vivid/run-in-guest.sh" ] || { echo "no vivid machine at $vivid" >&2; exit 1; }
missing=()
command -v motion >/dev/null || missing+=(motion)
command -v ffmpeg >/dev/null || missing+=(ffmpeg)
if ((${#missing[@]})); then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    echo "installing ${missing[*]}"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

out=$(mktemp -d /tmp/peers.XXXXXX)
# The guest needs about 3.5 x SECONDS plus start-up (one more SECONDS with a baseline); two
# CPUs, as the test runs use.
"$vivid/run-in-guest.sh" -t $((seconds * 5 + 300)) -V 'node_types=0x1 num_inputs=1' -o "$out" \
    "bash '$here/peers_guest.sh' '$program' '$seconds' '$baseline'"
table=$out/peers.tsv
[ -s "$table" ] || { echo "no results in $out" >&2; exit 1; }

echo "peers on one vivid camera, $seconds s each (artefacts in $out)"
awk -F'\t' '
    NR == 1 { next }
    { cpu[$1] = $2; frames[$1] = $3; rss[$1] = $4; cam[$1] = $5; order[++n] = $1 }
    END {
        printf "%-16s %8s %7s %10s %12s %12s  %s\n", "", "CPU s", "frames", "ms/frame",
            "peak RSS MiB", "CPU vs ours", "camera"
        for (i = 1; i <= n; ++i) {
            k = order[i]
            per = frames[k] ? sprintf("%.2f", 1000 * cpu[k] / frames[k]) : "-"
            vs = cpu["ours"] > 0 && cpu[k] > 0 ? sprintf("%.2fx", cpu[k] / cpu["ours"]) : "-"
            printf "%-16s %8.2f %7d %10s %12.1f %12s  %s\n", k, cpu[k], frames[k], per,
                rss[k] / 1024, vs, cam[k]
        }
        if (cpu["baseline"] > 0)
            printf "ours / baseline CPU: %.2fx\n", cpu["ours"] / cpu["baseline"]
        if (cpu["motion"] > 0 && cpu["ffmpeg"] > 0)
            printf "ours / motion CPU: %.2fx (goal <= 1.00); ours / ffmpeg CPU: %.2fx (goal <= 2.50)\n",
                cpu["ours"] / cpu["motion"], cpu["ours"] / cpu["ffmpeg"]
    }' "$table"
echo "motion events seen: $(cat "$out/motion.events" 2>/dev/null || echo '?');" \
    "snapshots written by ours: $(cat "$out/ours.snapshots" 2>/dev/null || echo '?');" \
    "last title: $(cat "$out/ours.title" 2>/dev/null || echo '?')"
if [ -n "$baseline" ]; then
    echo "snapshots written by the baseline: $(cat "$out/baseline.snapshots" 2>/dev/null || echo '?')"
fi
