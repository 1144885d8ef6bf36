#!/usr/bin/env bash
# Builds a Release build and the binary Debian package webcam-demo_<version>_<arch>.deb with
# CPack; the package's path is the last line printed.
# Usage: package.sh [BUILD_DIR]   (default build/package; the .deb lands there)
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${1:-build/package}

# Reproducible: every time stamp in the package (the archive members, the files' mtimes) is
# the release date's midnight (UTC), as Debian's reproducible builds set it; two builds of one
# source give the same bytes.
release_date=$(sed -n -E 's/^set\(WEBCAM_RELEASE_DATE "([0-9-]+)"\)$/\1/p' CMakeLists.txt)
[ -n "$release_date" ] || { echo "package.sh: no WEBCAM_RELEASE_DATE in CMakeLists.txt" >&2; exit 1; }
SOURCE_DATE_EPOCH=$(date -u -d "$release_date 00:00:00" +%s)
export SOURCE_DATE_EPOCH

# Debian's compiler and linker flags for packages, hardening included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The source and build folders are mapped to fixed names in the debug information (which the
# binary's build id is computed over before it is stripped), so the folder a package is built
# in leaves no trace either.
mkdir -p "$build"
prefix_maps="-ffile-prefix-map=$(pwd -P)=. -ffile-prefix-map=$(cd "$build" && pwd -P)=build"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS) $prefix_maps"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) $prefix_maps"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

# --fresh: the flags above take effect only when a build folder is first configured.
cmake --fresh -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DWEBCAM_BUILD_BENCHMARKS=OFF -DWEBCAM_DEBIAN_PACKAGE=ON >/dev/null
cmake --build "$build"
rm -f "$build"/webcam-demo_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/webcam-demo_*.deb)
[ -f "${debs[0]}" ] || { echo "package.sh: cpack made no package in $build" >&2; exit 1; }
realpath "${debs[0]}"
