#!/usr/bin/env bash
# The whole program on the USB camera of the vivid machine (uvcvideo; run_uvc.sh), on the V4L2
# path for minutes and on the PipeWire path for one, every 5th frame cut short and delivered
# flagged: the watch keeps writing snapshots as the picture moves, each decodes (djpeg) at the
# preview's size, and no snapshot and no capture of the window shows a broken frame.
# Usage: uvc_program_test.sh PROGRAM PICTURE_CHECK VIVID_DIR ARTEFACT_DIR [SECONDS]
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$(realpath "$1")
check_tool=$(realpath "$2")
vivid=$3
artefacts=$4
seconds=${5:-180}
here=$(cd "$(dirname "$0")" && pwd)
runner=$here/../common/run_uvc.sh
require_tools Xvfb openbox xdotool xprop djpeg import convert

out="$artefacts/uvc"
status=0
for path in v4l2 pipewire; do
    length=$seconds
    [ "$path" = pipewire ] && length=60
    UVC_OUT=$out/$path UVC_FEEDER='--short-every 5' UVC_NODROP=1 \
        bash "$runner" "$vivid" "$path" $((length + 150)) \
        "bash '$here/uvc_guest_scenario.sh' '$program' run $length"
    status=$?
    [ "$status" -eq 77 ] && exit 77
    if [ "$status" -ne 0 ]; then
        echo "FAIL: the guest run on $path ended with status $status"
        failures=$((failures + 1))
        continue
    fi
    dir=$out/$path/run
    echo "$path: artefacts in $dir"
    check "$path: the program ran and ended by itself" test ! -e "$dir/error" -a \
        "$(cat "$dir/status" 2>/dev/null)" = 0
    mapfile -t shots < <(cat "$dir/list" 2>/dev/null)
    echo "$path: ${#shots[@]} snapshots in $length s; title: $(cat "$dir/title" 2>/dev/null)"
    # Cycles 8, 4, 2, 1, 1, ... s apart, each seeing the moving pattern: about one a second.
    check "$path: the watch kept writing (${#shots[@]} snapshots, at least $((length / 2)))" \
        test "${#shots[@]}" -ge $((length / 2))
    if ((${#shots[@]} >= 2)); then
        gaps=()
        for ((i = 1; i < ${#shots[@]}; ++i)); do
            gaps+=($(($(seconds_of "${shots[i]}") - $(seconds_of "${shots[i - 1]}"))))
        done
        longest=$(printf '%s\n' "${gaps[@]:4}" | sort -n | tail -n1)
        check "$path: no stall in the watch after its first cycles (longest gap ${longest:-0} s)" \
            test "${longest:-0}" -le 3
    fi
    undecoded=0
    mkdir -p "$dir/ppm"
    for shot in "${shots[@]}"; do
        if ! djpeg -pnm "$dir/shots/$shot" >"$dir/ppm/${shot%.jpg}.ppm" 2>/dev/null ||
            ! head -c 15 "$dir/ppm/${shot%.jpg}.ppm" | tr '\n' ' ' | grep -q '^P6 352 288 255'; then
            undecoded=$((undecoded + 1))
        fi
    done
    check "$path: every snapshot decodes to 352 x 288 ($undecoded do not)" test "$undecoded" -eq 0
    if ((${#shots[@]})); then
        "$check_tool" "$dir"/ppm/*.ppm >"$dir/snapshots.verdicts"
        check "$path: no snapshot shows a torn or grey frame ($(grep -c BAD "$dir/snapshots.verdicts") do)" \
            test "$(grep -c BAD "$dir/snapshots.verdicts")" -eq 0
    fi
    for screen in "$dir"/screens/*.png; do
        [ -e "$screen" ] || continue
        convert "$screen" -crop 352x288+0+0 +repage "${screen%.png}.area.png"
    done
    if "$check_tool" "$dir"/screens/*.area.png >"$dir/screens.verdicts"; then
        check "$path: every capture of the window shows a whole frame" true
    else
        check "$path: every capture of the window shows a whole frame ($(grep -c -v ' ok$' "$dir/screens.verdicts") do not)" false
    fi
done
((failures == 0)) || exit 1
echo "all checks passed"
