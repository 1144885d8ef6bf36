#!/usr/bin/env bash
# The whole program through PipeWire: runs vivid_pipewire_guest_scenario.sh in the vivid
# machine and checks the snapshots it left and that the program held no /dev/video* node of
# its own. Exit 77 (skipped) when the machine or the PipeWire packages are not there.
# Usage: vivid_pipewire_program_test.sh PROGRAM VIVID_DIR ARTEFACT_DIR
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
vivid=$2
artefacts=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$vivid/run-in-guest.sh" ] || [ ! -f "$vivid/pipewire-session.sh" ]; then
    echo "SKIP: no vivid machine with pipewire-session.sh at $vivid"
    exit 77
fi
require_tools Xvfb openbox xdotool xprop djpeg import convert v4l2-ctl pipewire wireplumber pw-cli

out="$artefacts/vivid-pipewire"
rm -rf "$out"
mkdir -p "$out"
"$vivid/run-in-guest.sh" -t 150 -V 'node_types=0x1 num_inputs=1' -o "$out" \
    "bash '$here/vivid_pipewire_guest_scenario.sh' '$program' '$vivid'"
status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: the guest run ended with status $status"
    exit 1
fi
echo "artefacts: $out (moving.png, dialog.png, snapshots, moving.fds, moving.first-picture)"

name=moving
check "the program ran and ended by itself" test ! -e "$out/$name.error" -a \
    "$(cat "$out/$name.status" 2>/dev/null)" = 0
check "the format dialog opened" test ! -e "$out/dialog.error"
held=$(grep -c '^/dev/video' "$out/$name.fds" 2>/dev/null)
check "the program held no /dev/video* descriptor (held $held)" test -s "$out/$name.fds" -a "$held" = 0
mapfile -t shots < <(cat "$out/$name.list" 2>/dev/null)
echo "$name: ${#shots[@]} snapshots: ${shots[*]}; title: $(cat "$out/$name.title")"
for shot in "${shots[@]}"; do
    header=$(djpeg -pnm "$out/$name/$shot" 2>/dev/null | head -c 15 | tr '\n' ' ')
    check "$shot decodes to 352 x 288" sh -c "printf '%s' '$header' | grep -q '^P6 352 288 255'"
done
check "at least 4 snapshots (got ${#shots[@]})" test "${#shots[@]}" -ge 4
# The camera's checkers, not the grey "not connected" panel, in every snapshot but the first.
# The watch snapshots what the preview area shows, so its first cycle (8 s after Connect, against
# an empty frame) writes the bare panel when the first picture has not come by then; no later
# cycle can (the panel against itself is quiet), and none may once the picture was seen.
read -r clicks failed < "$out/$name.connects"
check "Connect worked (${clicks:-no} click(s), ${failed:-?} failed at the bound)" \
    test -n "$clicks" -a "${failed:-3}" -lt "${clicks:-0}"
first_picture=$(cat "$out/$name.first-picture" 2>/dev/null)
echo "the picture was first seen at '$first_picture'"
pictures=0
for ((i = 0; i < ${#shots[@]}; ++i)); do
    shot=${shots[i]}
    spread=$(convert "$out/$name/$shot" -colorspace Gray -format '%[fx:standard_deviation]' info:)
    if awk -v s="$spread" 'BEGIN { exit !(s > 0.15) }'; then
        pictures=$((pictures + 1))
        echo "$shot shows the camera picture (grey spread $spread)"
    elif ((i == 0)) && { [ -z "$first_picture" ] || [[ ! "${shot:0:15}" > "$first_picture" ]]; }; then
        echo "$shot: the first cycle read the panel before the first picture came (grey spread $spread)"
    else
        check "$shot shows the camera picture (grey spread $spread)" false
    fi
done
check "at least 3 snapshots of the camera picture (got $pictures)" test "$pictures" -ge 3
if ((${#shots[@]} >= 4)); then
    gaps=()
    for ((i = 1; i < ${#shots[@]}; ++i)); do
        gaps+=($(($(seconds_of "${shots[i]}") - $(seconds_of "${shots[i - 1]}"))))
    done
    echo "seconds between snapshots: ${gaps[*]}"
    # Nominally 4, 2, 1, 1, ...: the first gap is the longest and the last ones are about 1 s.
    check "the interval shortens (first gap ${gaps[0]} s, last ${gaps[-1]} s)" \
        test "${gaps[0]}" -ge 3 -a "${gaps[-1]}" -le 2 -a "${gaps[0]}" -gt "${gaps[-1]}"
fi

((failures == 0)) || exit 1
echo "all checks passed"
