#!/usr/bin/env bash
# The whole program on the USB camera of the vivid machine (run_uvc.sh), unplugged and plugged
# back: on V4L2 and on PipeWire with the pictures put on the X server from shared memory, and on
# V4L2 on a 16-bit screen where the toolkit paints them. Connect without the camera says so in
# the preview area; an unplug while previewing dims the picture under a notice; after the replug,
# with no click, the notice goes and the watch writes snapshots again.
# Usage: uvc_return_program_test.sh PROGRAM VIVID_DIR ARTEFACT_DIR
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$(realpath "$1")
vivid=$2
artefacts=$3
here=$(cd "$(dirname "$0")" && pwd)
runner=$here/../common/run_uvc.sh
require_tools Xvfb openbox xdotool xprop import convert bc

# The share of light pixels (every channel over 75 %) in the notice's rows of the preview area
# of a window capture; and the preview area's mean brightness (0 to 1).
notice_light() { convert "$1" -crop 352x32+0+200 +repage -colorspace gray -threshold 75% -format '%[fx:mean]' info:; }
notice_dark() { convert "$1" -crop 352x32+0+200 +repage -colorspace gray -negate -threshold 75% -format '%[fx:mean]' info:; }
area_mean() { convert "$1" -crop 352x288+0+0 +repage -colorspace gray -format '%[fx:mean]' info:; }
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

pids=()
names=()
for run in v4l2:24 pipewire:24 v4l2:16; do
    path=${run%%:*}
    depth=${run##*:}
    name=$path-$depth
    UVC_OUT=$artefacts/uvc-return/$name bash "$runner" "$vivid" "$path" 300 \
        "bash '$here/uvc_return_guest_scenario.sh' '$program' run $depth" >"$artefacts/uvc-return-$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
done
for i in "${!pids[@]}"; do
    wait "${pids[i]}"
    status=$?
    name=${names[i]}
    [ "$status" -eq 77 ] && { echo "SKIP: $(tail -n1 "$artefacts/uvc-return-$name.log")"; exit 77; }
    if [ "$status" -ne 0 ]; then
        echo "FAIL: the guest run $name ended with status $status ($artefacts/uvc-return-$name.log)"
        failures=$((failures + 1))
        continue
    fi
    dir=$artefacts/uvc-return/$name/run
    screens=$dir/screens
    echo "$name: artefacts in $dir"
    check "$name: the program ran and ended by itself" test ! -e "$dir/error" -a \
        "$(cat "$dir/status" 2>/dev/null)" = 0
    check "$name: Connect without the camera wrote a notice under the caption" \
        above "$(notice_dark "$screens/no-camera.png")" 0.01
    check "$name: the picture is dimmed while the camera is away" \
        above "$(area_mean "$screens/live.png")" "$(awk -v m="$(area_mean "$screens/waiting.png")" 'BEGIN { print m * 1.5 }')"
    check "$name: a light notice over the dimmed picture" \
        above "$(notice_light "$screens/waiting.png")" 0.01
    check "$name: the program says the camera is back, once" \
        test "$(grep -c 'camera back, connected again' "$dir/program.log")" -eq 1
    check "$name: the picture is undimmed once the camera is back" \
        above "$(area_mean "$screens/back.png")" "$(awk -v m="$(area_mean "$screens/waiting.png")" 'BEGIN { print m * 1.5 }')"
    mapfile -t after < <(comm -13 "$dir/while-away" "$dir/after")
    check "$name: the watch wrote snapshots after the replug (${#after[@]})" test "${#after[@]}" -ge 1
    echo "$name: replug to the first snapshot after it: $(cat "$dir/replug-to-snapshot" 2>/dev/null || echo none) s"
done
((failures == 0)) || exit 1
echo "all checks passed"
