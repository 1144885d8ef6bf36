# Sourced by the benchmarks' guest scripts: sets the program's camera mode through its format dialog.
# SPDX-License-Identifier: MIT
#
# choose_format WINDOW FOURCC WIDTH HEIGHT FPS: picks the mode in the dialog by keyboard and
# reads back from the device what was applied. A combo box's type-ahead starts from its
# current item, so what a typed prefix selects depends on the mode Connect chose; instead the
# size and the rate are stepped from the top of their lists until the device reports the one
# wanted. Returns 1 when no entry gives it.
choose_format() {
    local window=$1 fourcc=$2 width=$3 height=$4 fps=$5 downs
    for downs in $(seq 0 15); do
        _format_dialog "$window" "$fourcc" "$downs" -1 || return 1
        _device_reports "Width/Height" "$width/$height" && break
    done
    _device_reports "Width/Height" "$width/$height" || return 1
    for downs in $(seq 0 15); do
        _device_reports "Frames per second" "$fps.000" && return 0
        _format_dialog "$window" "$fourcc" -1 "$downs" || return 1
    done
    _device_reports "Frames per second" "$fps.000"
}

# _device_reports FIELD VALUE: whether v4l2-ctl shows FIELD as VALUE (first word) on /dev/video0.
_device_reports() {
    v4l2-ctl -d /dev/video0 --get-fmt-video --get-parm |
        sed -n -E "s|^\s*$1\s*:\s*(\S+).*|\1|p" | grep -qx "$2"
}

# _format_dialog WINDOW FOURCC SIZE_DOWNS RATE_DOWNS: opens the dialog, types the pixel format's
# name, moves the size (then the rate) that many entries below the first (-1: leaves it),
# presses OK.
_format_dialog() {
    local window=$1 fourcc=$2 size=$3 rate=$4 dialog
    xdotool mousemove --window "$window" 288 306 click 1 # Configuration
    dialog=$(timeout 30 xdotool search --sync --onlyvisible --name '^Video Format$' | head -n1)
    [ -n "$dialog" ] || { echo "no format dialog"; return 1; }
    xdotool windowactivate --sync "$dialog"
    xdotool type --delay 60 "$fourcc" # a space would open the list
    sleep 0.3
    xdotool key Tab
    if ((size >= 0)); then
        xdotool key Home
        ((size > 0)) && xdotool key --delay 60 --repeat "$size" Down
    fi
    sleep 0.3
    xdotool key Tab
    if ((rate >= 0)); then
        xdotool key Home
        ((rate > 0)) && xdotool key --delay 60 --repeat "$rate" Down
    fi
    sleep 0.3
    xdotool key Return
    wait_for 20 sh -c "! xdotool search --onlyvisible --name '^Video Format\$' >/dev/null"
    sleep 0.5
}
