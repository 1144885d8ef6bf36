#!/usr/bin/env bash
# Runs inside the vivid machine: installs the package with dpkg -i, starts the program the way
# its desktop entry's Exec line says, in the home folder as a desktop menu does, checks its
# window icon, clicks Connect and Preview, waits for the first snapshot, then removes the package.
# Usage: package_guest_scenario.sh DEB APP_ID
# SPDX-License-Identifier: MIT
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../ui/lib.sh"
. "$here/../app/window_icon.sh"

deb=$1
id=$2
: "${OUTDIR:?run this through run-in-guest.sh}"

# man-db's trigger rebuilds the whole manual index, over a minute in the emulated machine;
# this Debian switch skips it (the page itself is checked on the host).
rm -f /var/lib/man-db/auto-update
dpkg -i "$deb" >"$OUTDIR/dpkg.log" 2>&1
check "dpkg -i installs the package" test "$?" -eq 0
check "dpkg knows webcam-demo as installed" \
    sh -c "dpkg-query -W -f='\${Status}' webcam-demo | grep -q 'install ok installed'"
entry=/usr/share/applications/$id.desktop
check "the desktop entry is installed" test -f "$entry"
# The Exec line without the field codes (%f, %U ...) a launcher would expand.
exec_line=$(sed -n 's/^Exec=//p' "$entry" | sed 's/ *%[fFuUdDnNickvm]//g')
echo "Exec: $exec_line (installed in ${SECONDS} s)"

export HOME=$OUTDIR/home XDG_RUNTIME_DIR=/tmp/xdg
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
start_guest_x_session "$OUTDIR" || exit 1

# shellcheck disable=SC2086 # the Exec line is a command and its arguments
(cd "$HOME" && exec $exec_line) >"$OUTDIR/program.log" 2>&1 &
pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Webcam Demo$' | head -n1)
check "the window opens" test -n "$window"
if [ -z "$window" ]; then
    cat "$OUTDIR/program.log"
    exit 1
fi
check "the program runs from the package (/usr/bin/webcam-demo)" \
    test "$(readlink "/proc/$pid/exe")" = /usr/bin/webcam-demo
check "the window's icon is the installed 48 x 48 icon" \
    window_icon_matches "$window" "/usr/share/icons/hicolor/48x48/apps/$id.png"
sleep 1
xdotool mousemove --window "$window" 45 306 click 1 # Connect: the watch starts (8 s)
sleep 0.5
xdotool mousemove --window "$window" 272 344 click 1 # Preview: the camera's live picture
wait_for 30 sh -c "ls '$HOME'/*.jpg >/dev/null 2>&1"
check "a snapshot appears within 30 s of Connect" sh -c "ls '$HOME'/*.jpg >/dev/null 2>&1"
echo "snapshot ${SECONDS} s after the start of the guest scenario"
import -window root "$OUTDIR/screen.png" 2>/dev/null
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
wait "$pid"
check "the program ends with status 0 when its window closes" test "$?" -eq 0

# The package owns what it installed: removing it leaves none of its files behind.
dpkg -L webcam-demo | while read -r f; do [ -f "$f" ] && echo "$f"; done >/tmp/owned
dpkg -r webcam-demo >>"$OUTDIR/dpkg.log" 2>&1
check "dpkg -r removes the package" test "$?" -eq 0
check "no file of the package is left ($(grep -c . /tmp/owned) were installed)" \
    sh -c 'test -s /tmp/owned && ! xargs -d "\n" ls -d 2>/dev/null </tmp/owned | grep -q .'
((failures == 0)) || { cat "$OUTDIR/program.log"; exit 1; }
exit 0
