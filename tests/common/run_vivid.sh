#!/usr/bin/env bash
# Runs a capture test binary inside the vivid virtual machine; exit 77 (skip) without it.
# Usage: run_vivid.sh HARNESS_DIR BINARY VIVID_OPTIONS GTEST_FILTER
# SPDX-License-Identifier: MIT
set -u
harness="$1"
binary="$2"
options="$3"
filter="$4"
if [ ! -x "$harness/run-in-guest.sh" ]; then
    echo "SKIP: no vivid harness at $harness (run-in-guest.sh missing)"
    exit 77
fi
"$harness/run-in-guest.sh" -t 120 -V "$options" \
    -e QT_QPA_PLATFORM=offscreen "$binary --gtest_color=no --gtest_filter='$filter' 2>&1"
status=$?
if [ "$status" -eq 125 ]; then
    echo "vivid harness failure (status 125)"
fi
exit "$status"
