#!/usr/bin/env bash
# `cmake --install --strip` puts the program and its desktop integration into one prefix, and
# the real validators accept what it installed: desktop-file-validate, appstreamcli and man.
# Usage: install_test.sh BUILD_DIR VERSION APP_ID
# SPDX-License-Identifier: MIT
set -uo pipefail
. "$(dirname "$0")/lib.sh"

build=$1
version=$2
id=$3
require_tools desktop-file-validate appstreamcli man file identify
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
export LC_ALL=C.UTF-8 MANWIDTH=80
cmake --install "$build" --prefix "$prefix" --strip >/dev/null || { echo "FAIL: cmake --install"; exit 1; }

share=$prefix/share
entry=$share/applications/$id.desktop
metainfo=$share/metainfo/$id.metainfo.xml
page=$share/man/man1/webcam-demo.1.gz
for f in "$prefix/bin/webcam-demo" "$entry" "$metainfo" "$page" \
    "$share/icons/hicolor/scalable/apps/$id.svg"; do
    check "installed: ${f#"$prefix"/}" test -f "$f"
done
check "bin/webcam-demo is executable" test -x "$prefix/bin/webcam-demo"
check "bin/webcam-demo is stripped" sh -c "file -L '$prefix/bin/webcam-demo' | grep -q ', stripped'"
for size in 48 128 256; do
    png=$share/icons/hicolor/${size}x${size}/apps/$id.png
    check "icon ${size}x${size} is a $size x $size PNG" \
        sh -c "identify -format '%m %wx%h' '$png' 2>/dev/null | grep -qx 'PNG ${size}x${size}'"
done

# The validators: what they print goes to the log; their status decides.
check "desktop-file-validate accepts the entry" desktop-file-validate "$entry"
check "appstreamcli accepts the metainfo" appstreamcli validate --no-net --explain "$metainfo"
# validate-tree also checks that metainfo, entry and icons agree across the tree.
check "appstreamcli accepts the installed tree" appstreamcli validate-tree --no-net "$prefix"
warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
check "man formats the page without a warning${warnings:+ ($warnings)}" test -z "$warnings"
check "the page is webcam-demo(1) of version $version" \
    sh -c "zcat '$page' | grep -q '^\.TH WEBCAM-DEMO 1 .*\"webcam-demo $version\"'"

# What ties them together: the entry starts the installed program by name with the icon, and
# the metainfo launches that entry and names this version as its newest release.
check "Exec names the installed program" grep -qx "Exec=webcam-demo" "$entry"
check "Icon is the installed icon's name" grep -qx "Icon=$id" "$entry"
check "the metainfo launches the entry" \
    grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo"
check "the metainfo's newest release is $version" \
    sh -c "grep -m1 '<release ' '$metainfo' | grep -q 'version=\"$version\"'"
check "no Debian-only file outside the package" test ! -e "$share/doc/webcam-demo/copyright"

((failures == 0)) || exit 1
echo "all checks passed"
