#!/usr/bin/env bash
# The whole program on the USB camera of the vivid machine (uvcvideo; run_uvc.sh), on the V4L2
# path for minutes and on the PipeWire path for one, every 5th frame cut short and delivered
# flagged: the watch keeps writing snapshots as the picture moves, each decodes (djpeg) at the
# preview's size, and no snapshot and no capture of the window shows a broken frame. The camera
# runs at 10 fps, a mode the scenario has the program remember (uvc_guest_scenario.sh says why:
# at 30 fps the feeder's pattern repeats in step with the watch's looks), and the feeder's log
# must show that the watched stream ran at that rate.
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
require_tools Xvfb openbox xdotool xprop djpeg import convert v4l2-ctl jq

out="$artefacts/uvc"
status=0

# The mode the watched stream must run at, as the feeder logs it.
want_mode='YUYV 640x480 at 10.000 fps'
# feeder_streams LOG: one line per stream the feeder served, "MODE<tab>SECONDS s" ("open" for
# a stream with no end in the log), in the order they started.
feeder_streams() {
    sed -n -E -e 's/.*stream on: (.*[^ ]) \(interval .*/on\t\1/p' \
        -e 's/.*stream off \([^)]*\): [^,]*, ([0-9.]+) s,.*/off\t\1/p' "$1" 2>/dev/null |
        awk -F '\t' '$1 == "on" { if (mode != "") print mode "\topen"; mode = $2 }
                    $1 == "off" && mode != "" { print mode "\t" $2 " s"; mode = "" }
                    END { if (mode != "") print mode "\topen" }'
}
# applied_remembered_mode DIR: the program's log in DIR says Connect applied the remembered
# settings to the camera whose id the scenario wrote down, and not that their mode was gone.
applied_remembered_mode() {
    local id
    id=$(cat "$1/camera-id" 2>/dev/null) && [ -n "$id" ] &&
        grep -q -F -- "$id: remembered settings applied" "$1/program.log" &&
        ! grep -q -F -- "$id: remembered mode" "$1/program.log"
}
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
    # Catches a remembered mode that did not take: the camera would stream at the Connect
    # rule's 30 fps, where the watch's looks can fall in step with the pattern. The program's
    # log says why (the id it gave the camera, what it did with the remembered mode); the
    # feeder's log is the proof of the rate.
    echo "$path: the scenario remembered the mode for \"$(cat "$dir/camera-id" 2>/dev/null)\";" \
        "the program's log says:"
    grep -h -E 'driver [0-9]+ is|remembered' "$dir/program.log" 2>/dev/null | sed 's/^/    /'
    check "$path: Connect applied the remembered mode to the camera" \
        applied_remembered_mode "$dir"
    # The last stream is the one the preview and the watch ran on: it must be in the remembered
    # mode and last at least the scenario's watched time (the feeder and the scenario both
    # count in the guest's time, so load only makes it longer), or have no end in the log (it
    # ran on until the guest stopped, after the watch). An earlier stream is allowed: on
    # PipeWire, Connect starts the node in the Connect rule's mode and renegotiates to the
    # remembered one at once (a 30 fps stream of about 0.1 s, before the preview starts).
    mapfile -t streams < <(feeder_streams "$out/$path/feeder.log")
    watched_mode=""
    watched_for=none
    for stream in "${streams[@]}"; do
        echo "$path: feeder: stream ${stream%%$'\t'*}, ${stream##*$'\t'}"
        watched_mode=${stream%%$'\t'*}
        watched_for=${stream##*$'\t'}
    done
    check "$path: the watched stream ran $want_mode for $length s or more ($watched_mode, $watched_for)" \
        test "$watched_mode" = "$want_mode" -a \
        "$(awk -v s="$watched_for" -v n="$length" 'BEGIN { print (s == "open" || s ~ / s$/ && s + 0 >= n) }')" = 1
    mapfile -t shots < <(cat "$dir/list" 2>/dev/null)
    echo "$path: ${#shots[@]} snapshots in $length s; title: $(cat "$dir/title" 2>/dev/null)"
    # At 10 fps the pattern repeats every 6 s, so cycles 8, 4, 2, 1, 1, ... s apart each see it
    # moved: after the first four (15 s), about one snapshot a second.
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
