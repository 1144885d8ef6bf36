#!/usr/bin/env bash
# Runs TEST_BINARY (the AT-SPI tests) as an assistive technology meets a program: on a session
# bus of its own with at-spi2-core's accessibility bus, under Xvfb, with the toolkit's bridge
# on. Exits 77 (skipped) when a tool is missing.
# usage: access_test.sh TEST_BINARY [GTEST_ARGS...]
# SPDX-License-Identifier: MIT
set -uo pipefail
here=$(dirname "$0")
# shellcheck source=tests/ui/lib.sh
source "$here/lib.sh"
require_tools Xvfb dbus-run-session dbus-send
launcher=/usr/libexec/at-spi-bus-launcher
if [ ! -x "$launcher" ]; then
    echo "SKIP: $launcher is missing (at-spi2-core; scripts/setup.sh installs it)"
    exit 77
fi
if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    echo "SKIP: python3-pyatspi is not installed (scripts/setup.sh installs it)"
    exit 77
fi

if [ "${1:-}" != --inside ]; then
    exec dbus-run-session -- bash "$0" --inside "$@"
fi
shift
binary=$1
shift
scratch_folder
"$launcher" --launch-immediately >"$work/launcher.log" 2>&1 &
pids+=($!)
has_bus() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true'
}
wait_for 30 has_bus || { echo "FAIL: the accessibility bus did not start"; cat "$work/launcher.log"; exit 1; }
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 30 test -s "$work/display" || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
"$binary" "$@"
