#!/usr/bin/env bash
# The whole program with a camera only libcamera drives: runs libcamera_guest_scenario.sh in the
# vivid machine and checks that the window stayed connected to a live picture, that the watch
# wrote snapshots of it, and that the program held no /dev/video* node of its own. Exit 77
# (skipped) when the machine, its libcamera session or the PipeWire packages are not there.
# Usage: libcamera_program_test.sh PROGRAM VIVID_DIR ARTEFACT_DIR
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
vivid=$2
artefacts=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$vivid/run-in-guest.sh" ] || [ ! -f "$vivid/libcamera-session.sh" ]; then
    echo "SKIP: no vivid machine with libcamera-session.sh at $vivid"
    exit 77
fi
require_tools Xvfb openbox xdotool xprop djpeg import convert v4l2-ctl pipewire wireplumber pw-cli
state="${VIVID_STATE:-${XDG_CACHE_HOME:-$HOME/.cache}/vivid-harness}"
if ! VIVID_STATE=$state bash "$vivid/libcamera-session.sh" build; then
    echo "FAIL: libcamera-session.sh build failed (it needs apt-get update done, make, gcc and the network)"
    exit 1
fi

out="$artefacts/libcamera"
rm -rf "$out"
mkdir -p "$out"
"$vivid/run-in-guest.sh" -t 150 -e "VIVID_STATE=$state" -o "$out" \
    "bash '$here/libcamera_guest_scenario.sh' '$program' '$vivid'"
status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: the guest run ended with status $status"
    exit 1
fi
echo "artefacts: $out (moving.png, moving.log, snapshots, moving.fds)"

name=moving
check "the sensor was found" test ! -e "$out/sensor.error"
check "the program ran and ended by itself" test ! -e "$out/$name.error" -a \
    "$(cat "$out/$name.status" 2>/dev/null)" = 0
held=$(grep -c '^/dev/video' "$out/$name.fds" 2>/dev/null)
check "the program held no /dev/video* descriptor (held $held)" test -s "$out/$name.fds" -a "$held" = 0
grep -E 'Connect 0|delivers' "$out/$name.log"
check "the window stayed connected" sh -c "! grep -q 'could not be shown\|camera lost' '$out/$name.log'"
mapfile -t shots < <(cat "$out/$name.list" 2>/dev/null)
echo "$name: ${#shots[@]} snapshots: ${shots[*]}; title: $(cat "$out/$name.title")"
for shot in "${shots[@]}"; do
    header=$(djpeg -pnm "$out/$name/$shot" 2>/dev/null | head -c 15 | tr '\n' ' ')
    check "$shot decodes to 352 x 288" sh -c "printf '%s' '$header' | grep -q '^P6 352 288 255'"
done
check "at least 4 snapshots (got ${#shots[@]})" test "${#shots[@]}" -ge 4
if ((${#shots[@]})); then
    # The camera's colour bars, not the grey "not connected" panel.
    spread=$(convert "$out/$name/${shots[0]}" -colorspace Gray -format '%[fx:standard_deviation]' info:)
    check "the first snapshot shows the camera picture (grey spread $spread)" \
        awk -v s="$spread" 'BEGIN { exit !(s > 0.15) }'
fi

((failures == 0)) || exit 1
echo "all checks passed"
