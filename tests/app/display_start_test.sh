#!/usr/bin/env bash
# The real program's start on a desktop: with no display, or one that cannot be reached, it
# prints one line and exits with 1 (no abort, no core); beside a running Wayland compositor
# (weston, headless) it starts on X11, with the desktop entry's StartupWMClass and its icon as
# the window's _NET_WM_ICON; asked for Wayland, it runs there with the entry's name as app id.
# Usage: display_start_test.sh PROGRAM DESKTOP_ENTRY ICON_48_PNG
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/../ui/lib.sh"
. "$(dirname "$0")/window_icon.sh"

program=$(realpath "$1")
entry=$2
icon48=$3
scratch_folder

# A display number no X server holds, for "an X11 display that does not answer".
free_display() {
    local n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    echo ":$n"
}

# Runs the program with only the given environment (the caller's is not passed on), core files
# enabled, in a folder of its own; leaves $work/NAME/{status,stderr,stdout}.
run_alone() { # run_alone NAME VAR=VALUE...
    local name=$1
    shift
    mkdir -p "$work/$name"
    (
        cd "$work/$name" && ulimit -c unlimited 2>/dev/null
        timeout 20 env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 "$@" "$program" \
            >stdout 2>stderr
        echo $? >status
    )
}

x11=""
missing=""
for tool in Xvfb xdotool xprop convert identify od; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -z "$missing" ]; then
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    pids+=($!)
    if wait_for 10 test -s "$work/display"; then
        x11=":$(head -n1 "$work/display")"
    else
        echo "FAIL: Xvfb did not start"
        cat "$work/xvfb.log"
        failures=$((failures + 1))
    fi
fi
mkdir -p "$work/xdg"
chmod 700 "$work/xdg"

# A real Wayland compositor beside the X server: without the program's own choice, Qt would
# take it over X11.
wayland=""
if [ -n "$x11" ] && command -v weston >/dev/null &&
    ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1; then
    XDG_RUNTIME_DIR="$work/xdg" weston --backend=headless-backend.so --socket=wayland-test \
        --idle-time=0 >"$work/weston.log" 2>&1 &
    pids+=($!)
    if wait_for 10 test -S "$work/xdg/wayland-test"; then
        wayland=wayland-test
    else
        echo "FAIL: weston did not start"
        cat "$work/weston.log"
        failures=$((failures + 1))
    fi
fi

# name | environment | the one line on stderr. Each row catches an abort (status 134 and a
# core file) or Qt's own several lines where no display can be opened.
no_display_cases=(
    "nothing-set||^webcam-demo: no display: neither DISPLAY nor WAYLAND_DISPLAY is set"
    "x11-not-answering|DISPLAY=$(free_display)|^webcam-demo: cannot open a display \(DISPLAY=\":[0-9]+\""
    "wayland-not-answering|WAYLAND_DISPLAY=wayland-none XDG_RUNTIME_DIR=$work/xdg|^webcam-demo: cannot open a display \(DISPLAY unset, WAYLAND_DISPLAY=\"wayland-none\""
    "platform-without-display|QT_QPA_PLATFORM=xcb|^webcam-demo: cannot open a display \(.*QT_QPA_PLATFORM=\"xcb\"\)"
)
# The user's choice of Wayland stands even beside a working X11 display (no compositor answers
# at wayland-none, so the program must fail rather than end up on X11).
[ -n "$x11" ] && no_display_cases+=(
    "wayland-chosen|QT_QPA_PLATFORM=wayland DISPLAY=$x11 WAYLAND_DISPLAY=wayland-none XDG_RUNTIME_DIR=$work/xdg|^webcam-demo: cannot open a display"
)
for row in "${no_display_cases[@]}"; do
    IFS='|' read -r name environment line <<<"$row"
    # shellcheck disable=SC2086 # the environment is a list of words
    run_alone "$name" $environment
    status=$(cat "$work/$name/status")
    check "$name: exit status 1 (got $status)" test "$status" -eq 1
    check "$name: one line on stderr" test "$(wc -l <"$work/$name/stderr")" -eq 1
    check "$name: the line says why ($(head -c 200 "$work/$name/stderr"))" \
        grep -Eq "$line" "$work/$name/stderr"
    check "$name: nothing on stdout" test ! -s "$work/$name/stdout"
    check "$name: no core file" sh -c "! ls '$work/$name' | grep -q '^core'"
done

if [ -z "$x11" ]; then
    echo "SKIP: the X11 checks (missing:${missing:- Xvfb})"
    ((failures == 0)) || exit 1
    exit 0
fi

if [ -n "$wayland" ]; then
    # Asked for Wayland, the program runs there, and its app id names the desktop entry.
    id=$(basename "$entry" .desktop)
    mkdir -p "$work/native"
    (cd "$work/native" && exec env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 \
        DISPLAY="$x11" WAYLAND_DISPLAY="$wayland" XDG_RUNTIME_DIR="$work/xdg" \
        QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=1 "$program") >/dev/null 2>"$work/native.log" &
    native_pid=$!
    pids+=($native_pid)
    wait_for 20 grep -q 'set_app_id(' "$work/native.log"
    sleep 0.5
    check "QT_QPA_PLATFORM=wayland: the program keeps running on Wayland" kill -0 "$native_pid"
    kill "$native_pid" 2>/dev/null
    check "QT_QPA_PLATFORM=wayland: a Wayland window titled Webcam Demo" \
        grep -q 'set_title("Webcam Demo")' "$work/native.log"
    check "QT_QPA_PLATFORM=wayland: its app id is the desktop entry's name $id" \
        grep -q "set_app_id(\"$id\")" "$work/native.log"
else
    echo "SKIP: the Wayland checks (weston or qt6-wayland is missing; scripts/setup.sh installs them)"
fi

# Both displays set, no platform chosen, and a session that calls itself Wayland: X11. (Without
# a compositor the Wayland address is one that does not answer.)
mkdir -p "$work/both"
(cd "$work/both" && exec env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 DISPLAY="$x11" \
    WAYLAND_DISPLAY="${wayland:-wayland-none}" XDG_RUNTIME_DIR="$work/xdg" \
    XDG_SESSION_TYPE=wayland WAYLAND_DEBUG=1 "$program") >"$work/both.log" 2>&1 &
program_pid=$!
pids+=($program_pid)
window=$(DISPLAY=$x11 timeout 20 xdotool search --sync --name '^Webcam Demo$' | head -n1)
[ -n "$wayland" ] &&
    check "beside Wayland no Wayland window is made" sh -c "! grep -q xdg_toplevel '$work/both.log'"
check "beside Wayland the window opens on the X11 display" test -n "$window"
if [ -n "$window" ]; then
    export DISPLAY=$x11
    wm_class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"$/\1/p')
    startup_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
    check "X11 class \"$wm_class\" is the desktop entry's StartupWMClass \"$startup_class\"" \
        test -n "$wm_class" -a "$wm_class" = "$startup_class"

    sizes=$(window_icon_sizes "$window")
    for size in 48x48 128x128 256x256; do
        check "window icon has $size (has: ${sizes:-none})" sh -c "printf '%s' '$sizes' | grep -qw $size"
    done
    check "the window's 48 x 48 icon is the rendered icon's pixels" window_icon_matches "$window" "$icon48"
fi
kill "$program_pid" 2>/dev/null

if ((failures)); then
    echo "--- program output (X11 beside Wayland)"
    cat "$work/both.log"
    exit 1
fi
echo "all checks passed"
