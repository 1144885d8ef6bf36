#!/usr/bin/env bash
# Compares the preview area of two builds of the program on the same still vivid frames:
# saves both screenshots per pattern and prints how far apart their pixels are.
# Usage: compare_pictures.sh BEFORE_PROGRAM AFTER_PROGRAM [OUT_DIR]
# SPDX-License-Identifier: MIT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
before=$(realpath "$1")
after=$(realpath "$2")
out=${3:-$(mktemp -d /tmp/pictures.XXXXXX)}
vivid=${VIVID_DIR:-$root/../shared/tools/vivid}
mkdir -p "$out"
"$vivid/run-in-guest.sh" -t 400 -V 'node_types=0x1 num_inputs=1' -o "$out" \
    "bash '$here/picture_guest.sh' 'before=$before' 'after=$after'"

echo "preview area, before vs after (artefacts in $out)"
printf '%-8s %12s %12s %14s %16s\n' pattern "RMSE (0-255)" "peak diff" "pixels > 8" "pixels > 32"
for shot in "$out"/before-*.png; do
    pattern=${shot##*-}
    pattern=${pattern%.png}
    other=$out/after-$pattern.png
    [ -e "$other" ] || { echo "$pattern: no after picture"; continue; }
    # ImageMagick's metrics are normalised to 0..1; scaled to 8-bit levels here.
    # compare exits 1 when the pictures differ at all.
    rmse=$(compare -metric RMSE "$shot" "$other" null: 2>&1 | sed -E 's/.*\((.*)\).*/\1/' || true)
    peak=$(compare -metric PAE "$shot" "$other" null: 2>&1 | sed -E 's/.*\((.*)\).*/\1/' || true)
    over8=$(compare -metric AE -fuzz 3.2% "$shot" "$other" null: 2>&1 || true)
    over32=$(compare -metric AE -fuzz 12.6% "$shot" "$other" null: 2>&1 || true)
    compare "$shot" "$other" "$out/diff-$pattern.png" 2>/dev/null || true
    awk -v p="$pattern" -v r="$rmse" -v k="$peak" -v a="$over8" -v b="$over32" 'BEGIN {
        printf "%-8s %12.2f %12.0f %14s %16s\n", p, r * 255, k * 255, a, b }'
done
