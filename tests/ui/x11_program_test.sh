#!/usr/bin/env bash
# The real program in a real X server: Xvfb with openbox, real clicks by xdotool, a screenshot,
# and the window closed through the window manager by CLOSE_REQUEST (x11_close_request).
# Usage: x11_program_test.sh PROGRAM ARTEFACT_DIR CLOSE_REQUEST. Exit 77 (skipped) when a tool is
# missing.
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

program=$1
artefacts=$2
close_request=$3
require_tools Xvfb openbox xdotool xprop xwininfo djpeg import
mkdir -p "$artefacts"
# The program talks to this test's X server at scale 1, whatever the caller's shell exported:
# no Qt setting of the caller's (QT_FONT_DPI=192 alone doubles the window) and no forced camera
# path.
unset $(compgen -e | grep '^QT_') WEBCAM_DEMO_CAPTURE
export QT_QPA_PLATFORM=xcb

scratch_folder

snapshots() { (cd "$work/run" && ls -1 -- *.jpg 2>/dev/null); }

# A display number of Xvfb's own choosing, so parallel runs do not collide. No reset when the last
# client goes (the wait for an answer below is one): without it openbox, the next client, now and
# then could not open the display on a loaded machine.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 10 test -s "$work/display" || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
# The window manager only once the server answers a client.
wait_for 10 sh -c 'xprop -root >/dev/null 2>&1' ||
    { echo "FAIL: the X server on $DISPLAY does not answer"; cat "$work/xvfb.log"; exit 1; }
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
    { echo "FAIL: openbox did not start (X server on $DISPLAY $(kill -0 "${pids[0]}" 2>/dev/null &&
        echo running || echo gone))"; cat "$work/openbox.log" "$work/xvfb.log"; exit 1; }

mkdir "$work/run"
(cd "$work/run" && exec "$program") >"$work/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Webcam Demo$' | head -n1)
if [ -z "$window" ]; then
    echo "FAIL: no window titled \"Webcam Demo\""
    cat "$work/program.log"
    exit 1
fi
# The frame's top-left corner is the client's position less the decoration's left and top, once
# the window manager has decorated and placed the window (which a loaded machine delays).
frame_origin() {
    local x y left top
    x=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {print $NF}')
    y=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ {print $NF}')
    read -r left _ top _ < <(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,/ /g')
    [ -n "$x" ] && [ -n "$y" ] && [[ "$left$top" =~ ^[0-9]+$ ]] || return 1
    echo "$((x - left)) $((y - top))"
}
frame_at_origin() { [ "$(frame_origin)" = "0 0" ]; }
wait_for 10 frame_at_origin
eval "$(xdotool getwindowgeometry --shell "$window")" # WIDTH, HEIGHT of the client area
check "client area is 561 x 401 (got ${WIDTH} x ${HEIGHT})" test "$WIDTH" -eq 561 -a "$HEIGHT" -eq 401
origin=$(frame_origin)
check "window frame at (0, 0) (got ${origin:-no frame})" test "$origin" = "0 0"
check "window stays on top" sh -c "xprop -id $window _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE"
check "nothing written at start" test -z "$(snapshots)"

# Copy: the untouched panel differs from the empty previous frame in every pixel.
xdotool mousemove --window "$window" 395 162 click 1
wait_for 10 test -n "$(snapshots)"
first=$(snapshots)
check "one snapshot after the first Copy (got: ${first:-none})" test "$(printf '%s\n' "$first" | grep -c .)" -eq 1
check "snapshot named like 20261222 101530.jpg" \
    sh -c "printf '%s\n' \"$first\" | grep -Eq '^[0-9]{8}( [0-9]{6})?\.jpg$'"
header=$(djpeg -pnm "$work/run/$first" 2>/dev/null | head -c 15 | tr '\n' ' ')
check "djpeg decodes the snapshot to 352 x 288 (header: $header)" \
    sh -c "printf '%s' \"$header\" | grep -q '^P6 352 288 255'"
wait_for 5 sh -c "xdotool getwindowname $window | grep -q jpg"
title=$(xdotool getwindowname "$window")
check "title is \"$first 101376\" (got \"$title\")" test "$title" = "$first 101376"

import -window root "$artefacts/ui_x11_screenshot.png"
echo "screenshot: $artefacts/ui_x11_screenshot.png"

# Copy again: nothing has changed on the screen, so no file and the same title.
xdotool mousemove --window "$window" 395 162 click 1
sleep 1.5
check "no new snapshot after the second Copy" test "$(snapshots)" = "$first"
check "title unchanged after the second Copy" test "$(xdotool getwindowname "$window")" = "$title"

# Connect (no device here) switches the timer on; closing the window then ends the program at
# once. (No cycle is due in that time, so the files are not checked again here; the window
# test with a due cycle covers a cycle at closing.) The window manager is asked to close it as a
# taskbar does; it sends the program the same close request as for its close key, which comes
# after the click in the program's queue. (The close key itself is no test of the program: on a
# loaded machine its press can reach the window before the manager's grab takes it.)
xdotool mousemove --window "$window" 45 306 click 1
"$close_request" "$window"
wait_for 5 sh -c "! kill -0 $program_pid 2>/dev/null"
check "closing the window ends the program" sh -c "! kill -0 $program_pid 2>/dev/null"
if kill -0 "$program_pid" 2>/dev/null; then
    # Say where it hangs, then end it, rather than waiting for ctest's timeout.
    echo "--- still running: state $(awk '{print $3}' "/proc/$program_pid/stat")," \
        "waiting in $(cat "/proc/$program_pid/wchan");" \
        "windows: $(xdotool search --name . getwindowname %@ 2>/dev/null | tr '\n' '|')"
    kill "$program_pid"
fi
wait "$program_pid"
status=$?
check "program exits with status 0 (got $status)" test "$status" -eq 0

if ((failures)); then
    echo "--- program output"
    cat "$work/program.log"
    exit 1
fi
echo "all checks passed"
