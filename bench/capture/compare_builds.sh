#!/usr/bin/env bash
# The frame path of two builds in one run: their bench_capture binaries take turns, ROUNDS
# times, on the same benchmarks, and the medians are printed side by side with their ratio,
# so that the machine's load at any moment weighs on both alike.
# Usage: compare_builds.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [FILTER] [ROUNDS]
# SPDX-License-Identifier: MIT
set -euo pipefail
before=$1/bench/capture/bench_capture
after=$2/bench/capture/bench_capture
filter=${3:-'^framePath/'}
rounds=${4:-5}
out=$(mktemp -d /tmp/compare_builds.XXXXXX)
for bin in "$before" "$after"; do
    [ -x "$bin" ] || { echo "no benchmark at $bin" >&2; exit 1; }
done
for ((round = 1; round <= rounds; round++)); do
    for side in before after; do
        bin=$before
        [ "$side" = after ] && bin=$after
        "$bin" --benchmark_filter="$filter" --benchmark_format=csv 2>/dev/null |
            awk -F, -v side="$side" 'NR > 1 && $1 !~ /_(mean|median|stddev|cv)"?$/ {
                gsub(/"/, "", $1); print side "," $1 "," $4 "," $5 }' >>"$out/times.csv"
    done
done
# name -> median real time of each side (the unit is the benchmark's own, printed with it).
awk -F, '{ key = $2; t[key, $1, ++n[key, $1]] = $3; unit[key] = $4; seen[key] = 1
           if (!(key in order)) { order[key] = ++count; names[count] = key } }
     function median(key, side,   i, j, m, v, tmp) {
         m = n[key, side]
         for (i = 1; i <= m; i++) v[i] = t[key, side, i]
         for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++)
             if (v[j] < v[i]) { tmp = v[i]; v[i] = v[j]; v[j] = tmp }
         return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2 }
     END {
         printf "%-48s %12s %12s %8s\n", "benchmark (median real time)", "before", "after", "after/before"
         for (k = 1; k <= count; k++) {
             key = names[k]; b = median(key, "before"); a = median(key, "after")
             printf "%-48s %9.4g %-2s %9.4g %-2s %8.3f\n", key, b, unit[key], a, unit[key], a / b
         } }' "$out/times.csv"
echo "($rounds rounds each, taking turns; raw times in $out/times.csv)"
