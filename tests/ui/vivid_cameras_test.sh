#!/usr/bin/env bash
# The Camera row, the remembered settings and the camera order against two real kernel
# cameras: runs vivid_cameras_guest_scenario.sh in the vivid machine and checks what it
# recorded. Exit 77 (skipped) when the machine is not there.
# Usage: vivid_cameras_test.sh PROGRAM VIVID_DIR ARTEFACT_DIR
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
require_tools Xvfb openbox xdotool xprop import v4l2-ctl

out="$artefacts/vivid-cameras"
rm -rf "$out"
mkdir -p "$out"
"$vivid/run-in-guest.sh" -t 240 -V 'n_devs=2 node_types=0x1,0x1 num_inputs=1,1' -o "$out" \
    "bash '$here/vivid_cameras_guest_scenario.sh' '$program'"
status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: the guest run ended with status $status"
    exit 1
fi
echo "artefacts: $out"
[ -e "$out/errors" ] && cat "$out/errors"
check "the scenario ran every step" test ! -e "$out/errors"

field() { # field FILE PATTERN: the first value of a v4l2-ctl line
    sed -n -E "s|^\s*$2\s*:\s*(\S+).*|\1|p" "$1" | head -n1
}
for run in run1-before run1-switched run1-chosen run2 run3 run5 run4; do
    echo "$run: holds $(cat "$out/$run.node") ($(cat "$out/$run.bus" 2>/dev/null))," \
        "$(field "$out/$run.device" "Width/Height" 2>/dev/null)" \
        "at $(field "$out/$run.device" "Frames per second" 2>/dev/null) fps," \
        "brightness $(field "$out/$run.device" "brightness" 2>/dev/null)"
done
# Catches a Connect that does not open driver 0, and a camera choice that is not applied.
check "Connect opens the first camera" test "$(cat "$out/run1-before.bus")" = platform:vivid-000
check "choosing the second camera connects to it" \
    test "$(cat "$out/run1-switched.bus")" = platform:vivid-001
check "the dialog's mode and brightness reach the second camera" test \
    "$(field "$out/run1-chosen.device" Width/Height) $(field "$out/run1-chosen.device" "Frames per second") $(field "$out/run1-chosen.device" brightness)" \
    = "640/480 5.000 178"
# Catches a restart that forgets the camera, its mode or its brightness.
check "after a restart Connect opens the second camera" test "$(cat "$out/run2.bus")" = platform:vivid-001
check "in its remembered mode and brightness" test \
    "$(field "$out/run2.device" Width/Height) $(field "$out/run2.device" "Frames per second") $(field "$out/run2.device" brightness)" \
    = "640/480 5.000 178"
# Catches an identity that does not survive a replug.
check "after both cameras were replugged, Connect opens the second camera" \
    test "$(cat "$out/run3.bus")" = platform:vivid-001
# Catches a camera that does not come back by itself, the first camera (back beside it) taking
# its place, and a return in the Connect rule's mode or at the camera's default brightness.
check "after both cameras were replugged while connected, the program holds the second again" \
    test "$(cat "$out/run5.bus")" = platform:vivid-001
check "in the mode and brightness it had" test \
    "$(field "$out/run5.device" Width/Height) $(field "$out/run5.device" "Frames per second") $(field "$out/run5.device" brightness)" \
    = "640/480 5.000 178"
check "and says it is back" grep -q 'camera back, connected again' "$out/run5.log"
# Catches a remembered camera that is gone blocking Connect.
check "with the second camera gone, Connect opens the first" \
    test "$(cat "$out/run4.bus")" = platform:vivid-000
echo "settings written at OK:"
cat "$out/settings-after-run1.conf" 2>/dev/null

((failures == 0)) || exit 1
echo "all checks passed"
