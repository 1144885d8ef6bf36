#!/usr/bin/env bash
# The Debian package end to end: scripts/package.sh builds it, lintian finds no error or
# warning, and inside the vivid machine (a throw-away root) dpkg -i installs it, the program
# starts as its desktop entry says, shows its icon, and Connect and Preview give a snapshot of
# the camera. The guest part skips with a message where the machine is missing.
# Usage: package_test.sh SOURCE_DIR VERSION APP_ID VIVID_DIR WORK_DIR
# SPDX-License-Identifier: MIT
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../ui/lib.sh"

source_dir=$1
version=$2
id=$3
vivid=$4
work=$5
for tool in lintian dpkg-deb file djpeg convert; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done
rm -rf "$work"
mkdir -p "$work"

# The package, built as a user would build it; its path is the script's last line.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4} # beside the other tests
bash "$source_dir/scripts/package.sh" "$work/build" >"$work/package.log" 2>&1
status=$?
deb=$(tail -n1 "$work/package.log")
if [ "$status" -ne 0 ] || [ ! -f "$deb" ]; then
    echo "FAIL: package.sh ended with status $status"
    tail -n 30 "$work/package.log"
    exit 1
fi
echo "package: $deb"
check "named webcam-demo_${version}_$(dpkg --print-architecture).deb" \
    test "$(basename "$deb")" = "webcam-demo_${version}_$(dpkg --print-architecture).deb"
check "its version is $version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "the dependencies come from the libraries (libqt6widgets6 among them)" \
    sh -c "dpkg-deb -f '$deb' Depends | grep -q libqt6widgets6"

# Catches time stamps of the build in the package, which make two builds of one source differ.
release=$(sed -n -E 's/^set\(WEBCAM_RELEASE_DATE "([0-9-]+)"\)$/\1/p' "$source_dir/CMakeLists.txt")
check "every file is dated the release date $release" \
    sh -c "dpkg-deb -c '$deb' | awk '{ print \$4 }' | sort -u | grep -qx '$release' &&
           [ \"\$(dpkg-deb -c '$deb' | awk '{ print \$4 }' | sort -u | wc -l)\" = 1 ]"
# Catches a package that leaves out what PipeWire cameras need on a minimal system.
check "it recommends PipeWire's client modules and daemon" \
    sh -c "dpkg-deb -f '$deb' Recommends | grep -q 'libpipewire-0.3-modules, pipewire-bin'"
# Catches a package that leaves out the font the window's captions are fitted to.
check "it recommends the Tahoma of fonts-wine" \
    sh -c "dpkg-deb -f '$deb' Recommends | grep -qw 'fonts-wine'"

dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/bin/webcam-demo /usr/share/applications/$id.desktop \
    /usr/share/metainfo/$id.metainfo.xml /usr/share/man/man1/webcam-demo.1.gz \
    /usr/share/icons/hicolor/scalable/apps/$id.svg /usr/share/icons/hicolor/48x48/apps/$id.png \
    /usr/share/icons/hicolor/128x128/apps/$id.png /usr/share/icons/hicolor/256x256/apps/$id.png \
    /usr/share/doc/webcam-demo/copyright /usr/share/doc/webcam-demo/changelog.gz; do
    check "the package holds $f" grep -qx "$f" "$work/contents"
done
mkdir -p "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
check "the binary is stripped" sh -c "file '$work/unpacked/usr/bin/webcam-demo' | grep -q ', stripped'"

# No error and no warning; the information tags are printed for the record.
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1
status=$?
grep -v 'running with root privileges' "$work/lintian.log"
check "lintian: no error and no warning (status $status)" test "$status" -eq 0

if [ ! -x "$vivid/run-in-guest.sh" ]; then
    echo "SKIP: the install in the vivid machine: no run-in-guest.sh at $vivid"
    ((failures == 0)) || exit 1
    exit 0
fi
for tool in Xvfb openbox xdotool xprop identify od; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: the install in the vivid machine: $tool is not installed"
        ((failures == 0)) || exit 1
        exit 0
    fi
done
out=$work/guest
mkdir -p "$out"
"$vivid/run-in-guest.sh" -t 150 -V 'node_types=0x1 num_inputs=1' -o "$out" \
    "bash '$here/package_guest_scenario.sh' '$deb' '$id'" >"$work/guest.log" 2>&1
status=$?
cat "$work/guest.log"
check "the guest run ended by itself (status $status)" test "$status" -eq 0

mapfile -t shots < <(cd "$out/home" 2>/dev/null && ls -1 -- *.jpg 2>/dev/null)
check "a snapshot appeared in the home folder (got ${#shots[@]})" test "${#shots[@]}" -ge 1
if ((${#shots[@]})); then
    header=$(djpeg -pnm "$out/home/${shots[0]}" 2>/dev/null | head -c 15 | tr '\n' ' ')
    check "${shots[0]} decodes to 352 x 288" sh -c "printf '%s' '$header' | grep -q '^P6 352 288 255'"
    # The camera's colour bars, not the flat grey "not connected" panel.
    spread=$(convert "$out/home/${shots[0]}" -colorspace Gray -format '%[fx:standard_deviation]' info:)
    check "${shots[0]} shows the camera picture (grey spread $spread)" \
        awk -v s="$spread" 'BEGIN { exit !(s > 0.1) }'
fi
((failures == 0)) || exit 1
echo "all checks passed"
