#!/usr/bin/env bash
# Runs inside the vivid machine: ffmpeg capturing to null, Motion detecting without pictures,
# then this program previewing with its watch on (and a baseline build of it when one is
# given), one after the other on the same camera
# settings, and writes CPU seconds, frames dequeued and peak resident memory of each.
# Usage: peers_guest.sh PROGRAM SECONDS [BASELINE]  (results in $OUTDIR/peers.tsv)
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/../../tests/ui/lib.sh"
. "$(dirname "$0")/../choose_format.sh"

program=$1
seconds=${2:-60}
baseline=${3:-}
: "${OUTDIR:?run this through run-in-guest.sh}"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/xdg}
mkdir -p "$XDG_RUNTIME_DIR"
results=$OUTDIR/peers.tsv
hz=$(getconf CLK_TCK)

# Every dequeued buffer is counted by the kernel's own v4l2_dqbuf event, tagged with the
# process, so the three are counted the same way and nothing is added to their work.
tracing=/sys/kernel/tracing
mount -t tracefs nodev "$tracing" 2>/dev/null
echo 16384 >"$tracing/buffer_size_kb"
echo 1 >"$tracing/options/record-tgid"
echo 1 >"$tracing/events/v4l2/v4l2_dqbuf/enable"

# 640x480 YUYV at 10 frames a second; 16 x 16 checkers moving 2 pixels a frame, so every
# frame differs from the last over half the picture.
v4l2-ctl -d /dev/video0 --set-fmt-video=width=640,height=480,pixelformat=YUYV --set-parm=10 \
    -c test_pattern=10 -c horizontal_movement=4 >/dev/null

cpu_ticks() { # utime + stime of every thread of PID, in clock ticks
    local rest
    rest=$(sed 's/^.*) //' "/proc/$1/stat") # the name in parentheses may hold spaces
    awk '{ print $12 + $13 }' <<<"$rest"
}

# measure NAME PID: CPU and frames over the next $seconds, then the peak resident memory.
measure() {
    local name=$1 pid=$2 before after frames hwm settings
    settings=$(v4l2-ctl -d /dev/video0 --get-fmt-video --get-parm |
        sed -n -E 's/^\s*(Width\/Height|Pixel Format|Frames per second)\s*:\s*//p' | paste -sd ' ')
    before=$(cpu_ticks "$pid")
    echo "start $pid" >"$tracing/trace_marker"
    sleep "$seconds"
    echo "end $pid" >"$tracing/trace_marker"
    after=$(cpu_ticks "$pid")
    hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
    # Lines between this run's two markers whose task belongs to PID (the tgid column).
    frames=$(awk -v p="$pid" '
        $0 ~ "tracing_mark_write: start " p "$" { on = 1; next }
        $0 ~ "tracing_mark_write: end " p "$" { on = 0 }
        on && /v4l2_dqbuf:/ && match($0, /\( *[0-9]+\)/) {
            t = substr($0, RSTART + 1, RLENGTH - 2); gsub(/ /, "", t); if (t == p) n++ }
        END { print n + 0 }' "$tracing/trace")
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$(awk -v t=$((after - before)) -v hz="$hz" \
        'BEGIN { printf "%.2f", t / hz }')" "$frames" "$hwm" "$settings" >>"$results"
}

stop() { # stop PID: SIGINT (both peers end cleanly on it), then wait
    kill -INT "$1" 2>/dev/null
    wait_for 20 sh -c "! kill -0 $1 2>/dev/null" || kill -KILL "$1"
    wait "$1" 2>/dev/null
}

printf 'name\tcpu_s\tframes\tpeak_rss_kib\tcamera\n' >"$results"

# Bare capture: every frame dequeued and handed to a null muxer.
ffmpeg -hide_banner -nostdin -loglevel error -f v4l2 -input_format yuyv422 -video_size 640x480 \
    -framerate 10 -i /dev/video0 -f null - >"$OUTDIR/ffmpeg.log" 2>&1 &
pid=$!
sleep 3
measure ffmpeg "$pid"
stop "$pid"

# Motion detecting motion only: no pictures, no movies, no stream, no count of changed pixels
# drawn (its default timestamp text stays);
# noise_tune off, or it raises its noise level until the moving checkers go unseen.
mkdir -p /tmp/motion
cat >/tmp/motion/motion.conf <<CONF
daemon off
setup_mode off
log_level 6
log_file $OUTDIR/motion.log
target_dir /tmp/motion
video_device /dev/video0
video_params palette=15
width 640
height 480
framerate 10
emulate_motion off
noise_tune off
threshold 1500
picture_output off
movie_output off
snapshot_interval 0
text_changes off
webcontrol_port 0
stream_port 0
CONF
motion -n -c /tmp/motion/motion.conf >"$OUTDIR/motion.out" 2>&1 &
pid=$!
sleep 3
measure motion "$pid"
# Motion logs each event it detects: proof that it saw the checkers move.
grep -c -i "motion detected" "$OUTDIR/motion.log" >"$OUTDIR/motion.events" 2>/dev/null
stop "$pid"

# This program under Xvfb and openbox: Connect, the format dialog set to YUYV 640 x 480 at
# 10 fps by keyboard, then Preview; its watch runs from Connect on.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>/tmp/display 2>"$OUTDIR/xvfb.log" &
xvfb=$!
wait_for 30 test -s /tmp/display || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 /tmp/display)"
openbox >"$OUTDIR/openbox.log" 2>&1 &
wait_for 30 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
    { echo "openbox did not start"; exit 1; }
# run_ours NAME PROGRAM: one build of this program, measured as NAME.
run_ours() {
    local name=$1 program=$2 pid window xbefore xafter
    mkdir -p "/tmp/$name"
    (cd "/tmp/$name" && exec "$program") >"$OUTDIR/$name.log" 2>&1 &
    pid=$!
    window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Webcam Demo$' | head -n1)
    [ -n "$window" ] || { echo "$name: no program window"; return 1; }
    sleep 1
    xdotool mousemove --window "$window" 45 306 click 1 # Connect
    sleep 1
    choose_format "$window" YUYV 640 480 10 ||
        { echo "$name: the format dialog did not give 640x480 at 10 fps"; return 1; }
    xdotool mousemove --window "$window" 272 344 click 1 # Preview
    sleep 3
    xbefore=$(cpu_ticks "$xvfb")
    measure "$name" "$pid"
    xafter=$(cpu_ticks "$xvfb")
    printf 'xvfb_while_%s\t%s\t0\t%s\t\n' "$name" "$(awk -v t=$((xafter - xbefore)) \
        -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')" \
        "$(awk '/^VmHWM/ { print $2 }' "/proc/$xvfb/status")" >>"$results"
    import -window root "$OUTDIR/$name.png"
    xdotool getwindowname "$window" >"$OUTDIR/$name.title"
    (cd "/tmp/$name" && ls -1 -- *.jpg 2>/dev/null | wc -l) >"$OUTDIR/$name.snapshots"
    xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
    wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
    wait "$pid" 2>/dev/null
}

run_ours ours "$program" || exit 1
# A second build, such as the one before a change, on the same boot.
if [ -n "$baseline" ]; then
    run_ours baseline "$baseline" || exit 1
fi
exit 0
