#!/usr/bin/env bash
# `cmake --install` puts the program, its desktop entry and its icon into one prefix, and the
# entry starts the installed program by name with that icon.
# Usage: install_test.sh BUILD_DIR
# SPDX-License-Identifier: MIT
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/webcam-demo.desktop"
for f in "$prefix/bin/webcam-demo" "$entry" "$prefix/share/icons/hicolor/scalable/apps/webcam-demo.svg"; do
    [ -e "$f" ] || { echo "FAIL: not installed: $f"; exit 1; }
done
[ -x "$prefix/bin/webcam-demo" ] || { echo "FAIL: webcam-demo is not executable"; exit 1; }
[ "$(head -n1 "$entry")" = "[Desktop Entry]" ] || { echo "FAIL: no [Desktop Entry] group"; exit 1; }
for line in "Type=Application" "Name=Webcam Demo" "Exec=webcam-demo" "Icon=webcam-demo" "Terminal=false"; do
    grep -qx "$line" "$entry" || { echo "FAIL: the entry lacks $line"; exit 1; }
done
echo "installed: bin/webcam-demo, webcam-demo.desktop, webcam-demo.svg"
