#!/usr/bin/env bash
# Runs TEST_BINARY on a headless weston of its own, as a native Wayland client. Exits 77
# (skipped) when weston or Qt's Wayland plugin is missing.
# usage: wayland_test.sh TEST_BINARY [GTEST_ARGS...]
# SPDX-License-Identifier: MIT
set -uo pipefail
# shellcheck source=tests/ui/lib.sh
source "$(dirname "$0")/lib.sh"
require_tools weston
if ! ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1; then
    echo "SKIP: Qt's Wayland plugin is missing (qt6-wayland; scripts/setup.sh installs it)"
    exit 77
fi
binary=$1
shift
scratch_folder
mkdir -m 700 "$work/xdg"
export XDG_RUNTIME_DIR="$work/xdg"
weston --backend=headless-backend.so --socket=wayland-test --idle-time=0 >"$work/weston.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "$work/xdg/wayland-test" || { echo "FAIL: weston did not start"; cat "$work/weston.log"; exit 1; }
unset DISPLAY
export WAYLAND_DISPLAY=wayland-test QT_QPA_PLATFORM=wayland
# The toolkit's Wayland plugin loads Mesa's EGL driver, which leaks and is unloaded before
# LeakSanitizer looks, so its leaks can be neither named nor suppressed: this test checks the
# close and input rules, and the leak checks run in the X11 tests of the same window.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
"$binary" "$@"
