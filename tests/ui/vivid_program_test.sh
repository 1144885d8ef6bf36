#!/usr/bin/env bash
# The whole program against a real kernel driver: runs vivid_guest_scenario.sh in the vivid
# machine and checks the snapshots it left. Exit 77 (skipped) when the machine is not there.
# Usage: vivid_program_test.sh PROGRAM VIVID_DIR ARTEFACT_DIR
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
vivid=$2
artefacts=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$vivid/run-in-guest.sh" ]; then
    echo "SKIP: no vivid machine at $vivid (run-in-guest.sh missing)"
    exit 77
fi
require_tools Xvfb openbox xdotool xprop djpeg import convert v4l2-ctl

out="$artefacts/vivid"
rm -rf "$out"
mkdir -p "$out"
"$vivid/run-in-guest.sh" -t 120 -V 'node_types=0x1 num_inputs=1' -o "$out" \
    "bash '$here/vivid_guest_scenario.sh' '$program'"
status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: the guest run ended with status $status"
    exit 1
fi
echo "artefacts: $out (moving.png, still.png, snapshots per case)"

for name in moving still; do
    check "$name: the program ran and ended by itself" test ! -e "$out/$name.error" -a \
        "$(cat "$out/$name.status" 2>/dev/null)" = 0
    mapfile -t shots <"$out/$name.list"
    echo "$name: ${#shots[@]} snapshots: ${shots[*]}; title: $(cat "$out/$name.title")"
    echo "$name: memory while previewing: $(tr -s '\t\n ' ' ' <"$out/$name.memory" 2>/dev/null)"
    for shot in "${shots[@]}"; do
        header=$(djpeg -pnm "$out/$name/$shot" 2>/dev/null | head -c 15 | tr '\n' ' ')
        check "$name: $shot decodes to 352 x 288" sh -c "printf '%s' '$header' | grep -q '^P6 352 288 255'"
    done
    if ((${#shots[@]})); then
        # The camera's checkers, not the grey "not connected" panel.
        spread=$(convert "$out/$name/${shots[0]}" -colorspace Gray -format '%[fx:standard_deviation]' info:)
        check "$name: the first snapshot shows the camera picture (grey spread $spread)" \
            awk -v s="$spread" 'BEGIN { exit !(s > 0.15) }'
        # The title was read while the watch still ran, so a later cycle may have written
        # one more file before the window closed.
        title=$(cat "$out/$name.title")
        named=no
        for shot in "${shots[@]}"; do
            [[ "$title" =~ ^"$shot"\ [0-9]+$ ]] && named=yes
        done
        check "$name: the title \"$title\" names one of the snapshots" test "$named" = yes
    fi
done

mapfile -t moving <"$out/moving.list"
check "moving: at least 4 snapshots (got ${#moving[@]})" test "${#moving[@]}" -ge 4
if ((${#moving[@]} >= 4)); then
    gaps=()
    for ((i = 1; i < ${#moving[@]}; ++i)); do
        gaps+=($(($(seconds_of "${moving[i]}") - $(seconds_of "${moving[i - 1]}"))))
    done
    echo "moving: seconds between snapshots: ${gaps[*]}"
    # Nominally 4, 2, 1, 1, ...: the first gap is the longest and the last ones are about 1 s.
    check "moving: the interval shortens (first gap ${gaps[0]} s, last ${gaps[-1]} s)" \
        test "${gaps[0]}" -ge 3 -a "${gaps[-1]}" -le 2 -a "${gaps[0]}" -gt "${gaps[-1]}"
fi
mapfile -t still <"$out/still.list"
check "still: only the first cycle writes (got ${#still[@]})" test "${#still[@]}" -eq 1

((failures == 0)) || exit 1
echo "all checks passed"
