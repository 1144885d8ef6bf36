#!/usr/bin/env bash
# Runs a capture test binary inside the vivid virtual machine; exit 77 (skip) without it.
set -u
harness="$1"
binary="$2"
if [ ! -x "$harness/run-in-guest.sh" ]; then
    echo "SKIP: no vivid harness at $harness (run-in-guest.sh missing)"
    exit 77
fi
"$harness/run-in-guest.sh" -t 120 -V 'node_types=0x1 num_inputs=1' \
    -e QT_QPA_PLATFORM=offscreen "$binary --gtest_color=no 2>&1"
status=$?
if [ "$status" -eq 125 ]; then
    echo "vivid harness failure (status 125)"
fi
exit "$status"
