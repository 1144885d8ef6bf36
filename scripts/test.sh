#!/usr/bin/env bash
# Builds everything with warnings as errors and runs all tests (the vivid ones where the
# virtual-machine harness is available; they skip with a message where it is not).
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --preset ci --timeout 900 -j "$(nproc)"
