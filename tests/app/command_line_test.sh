#!/usr/bin/env bash
# The real program's command line, with no display at all: --help and --version print and exit 0
# (non-zero with a message when stdout cannot be written),
# an unknown option or a missing value prints the usage on stderr and exits 2, and Qt's own
# options are no unknown option (the program then goes on to its display check, status 1).
# Usage: command_line_test.sh PROGRAM VERSION
# SPDX-License-Identifier: MIT
set -uo pipefail
program=$(realpath "$1")
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# matches FILE PATTERN: whether FILE has a line matching PATTERN; the pattern "" wants it empty.
matches() {
    if [ -z "$2" ]; then
        [ ! -s "$1" ]
    else
        grep -Eq -- "$2" "$1"
    fi
}

# check NAME STATUS STDOUT_PATTERN STDERR_PATTERN ARGS...: one run, alone, with no display.
check() {
    local name=$1 status=$2 out=$3 err=$4 got
    shift 4
    (cd "$work" && timeout 20 env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 "$program" "$@" \
        >"$work/stdout" 2>"$work/stderr")
    got=$?
    if [ "$got" != "$status" ] || ! matches "$work/stdout" "$out" ||
        ! matches "$work/stderr" "$err"; then
        echo "FAIL: $name: status $got (want $status)"
        echo "--- stdout"; cat "$work/stdout"; echo "--- stderr"; cat "$work/stderr"
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

# Catches --help needing a display, printing to stderr or exiting with another status.
check help 0 '^Usage: .*webcam-demo \[options\]' '' --help
check help-short 0 'webcam-demo.conf' '' -h
check version 0 "^webcam-demo $version\$" '' --version
# Catches output that cannot be written (a full disk) passing as success: the run must fail with
# a message on stderr, as command-line tools do.
for args in --help --version; do
    (cd "$work" && timeout 20 env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 "$program" \
        "$args" >/dev/full 2>"$work/stderr")
    got=$?
    if [ "$got" = 0 ] || [ "$got" -ge 124 ] ||
        ! matches "$work/stderr" 'cannot write to standard output: No space left on device'; then
        echo "FAIL: $args to /dev/full: status $got (want 1 to 123)"
        echo "--- stderr"; cat "$work/stderr"
        failures=$((failures + 1))
    else
        echo "ok: $args to /dev/full"
    fi
done
# Catches an unknown option ignored (the program would start) or ending with status 1.
check unknown 2 '' "Unknown option 'frobnicate'" --frobnicate
check unknown-short 2 '' 'Usage: ' -x
# Catches Qt's own options refused as unknown: the run reaches the display check instead.
check qt-options 1 '' 'no display' -style Fusion --reverse
check no-options 1 '' 'no display'
exit $((failures > 0))
