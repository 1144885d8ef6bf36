#!/usr/bin/env bash
# Builds the program and starts it.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target webcam-demo
exec build/dev/app/webcam-demo "$@"
