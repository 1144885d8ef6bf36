# Shell helpers of the program tests: counted checks and polling. Sourced, not run.
# SPDX-License-Identifier: MIT

failures=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}

# Polls COMMAND every 0.1 s for up to SECONDS.
wait_for() { # wait_for SECONDS COMMAND...
    local tries=$(($1 * 10))
    shift
    while ((tries-- > 0)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# Exits 77 (skipped) naming the first TOOL that is not installed.
require_tools() { # require_tools TOOL...
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
            exit 77
        fi
    done
}

# "20261222 101530.jpg" -> seconds since midnight.
seconds_of() { # seconds_of SNAPSHOT_NAME
    local t=${1#* }
    t=${t%.jpg}
    echo $((10#${t:0:2} * 3600 + 10#${t:2:2} * 60 + 10#${t:4:2}))
}

# Inside the vivid machine: Xvfb on a display of its own choosing (24 bits a pixel, or DEPTH)
# and openbox, with DISPLAY exported; their logs go to LOG_DIR. Returns 1, saying which, when
# either does not start.
start_guest_x_session() { # start_guest_x_session LOG_DIR [DEPTH]
    local logs=$1
    Xvfb -displayfd 3 -screen 0 "1024x768x${2:-24}" -nolisten tcp 3>/tmp/display 2>"$logs/xvfb.log" &
    wait_for 30 test -s /tmp/display || { echo "FAIL: Xvfb did not start"; return 1; }
    export DISPLAY=":$(head -n1 /tmp/display)"
    openbox >"$logs/openbox.log" 2>&1 &
    wait_for 30 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
        { echo "FAIL: openbox did not start"; return 1; }
}

scratch_folder() { # scratch_folder: sets $work to a new folder and $pids to an empty list; on
    # exit the processes in $pids are ended and the folder removed
    work=$(mktemp -d)
    pids=()
    trap _scratch_cleanup EXIT
}
_scratch_cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
