#!/usr/bin/env bash
# Holds the capture layer's folder rules: what each folder's files may include, of the
# program's own folders and of the system's libraries. A header reached the wrong way (the
# driver seam including a window, the frames including PipeWire) fails here with its line.
# Usage: layers_test.sh SOURCE_DIR
# SPDX-License-Identifier: MIT
set -u
root=$1/platform/capture
# Of the program's folders, what each may include besides itself (base/ is below them all).
declare -A reaches=(
    [driver]=""
    [frames]="driver"
    [v4l2]="frames driver"
    [pipewire]="frames driver"
    [connect]="v4l2 pipewire driver"
    [dialog]="driver"
    [screen]="driver"
    [window]="connect dialog screen frames driver"
)
# System headers that belong to one job; each pattern is the start of an include's path.
declare -A owner=(
    [libv4l2.h]=v4l2
    [libv4lconvert.h]=frames [libv4l-plugin.h]=frames [libyuv]=frames [jpeglib.h]=frames
    [jerror.h]=frames
    [pipewire/]=pipewire [spa/]=pipewire
)
failures=0
fail() {
    echo "$1"
    failures=$((failures + 1))
}
for dir in "$root"/*/; do
    folder=$(basename "$dir")
    if [ -z "${reaches[$folder]+set}" ]; then
        fail "platform/capture/$folder: a folder the rules do not know (add it to layers_test.sh)"
        continue
    fi
    allowed=" $folder ${reaches[$folder]} "
    while IFS=: read -r file line text; do
        path=${text#*\"}
        path=${path%%\"*}
        case $path in
        base/*) ;;
        platform/capture/*)
            to=${path#platform/capture/}
            to=${to%%/*}
            [[ $allowed == *" $to "* ]] || fail "${file#"$1"/}:$line: $folder may not include $path"
            ;;
        *) fail "${file#"$1"/}:$line: $folder includes $path, outside the capture layer and base/" ;;
        esac
    done < <(grep -Hn '^#include "' "$dir"*.h "$dir"*.cpp 2>/dev/null)
    while IFS=: read -r file line text; do
        path=${text#*<}
        path=${path%%>*}
        for prefix in "${!owner[@]}"; do
            if [[ $path == "$prefix"* && ${owner[$prefix]} != "$folder" ]]; then
                fail "${file#"$1"/}:$line: $path belongs to ${owner[$prefix]}/, not $folder/"
            fi
        done
        if [[ $path == xcb/* && $folder != dialog && $folder != screen ]]; then
            fail "${file#"$1"/}:$line: $path belongs to dialog/ and screen/, not $folder/"
        fi
    done < <(grep -Hn '^#include <' "$dir"*.h "$dir"*.cpp 2>/dev/null)
done
if [ "$failures" -gt 0 ]; then
    echo "$failures include(s) break the capture layer's folder rules"
    exit 1
fi
echo "every include of platform/capture follows the folder rules"
