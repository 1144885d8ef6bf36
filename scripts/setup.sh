#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the program needs.
# apt-get install is idempotent, so running this again costs only the check.
# SPDX-License-Identifier: MIT
set -euo pipefail
packages=(
  cmake ninja-build g++ pkgconf clang-format
  qt6-base-dev libv4l-dev libjpeg62-turbo-dev libx11-dev libxt-dev libxcb1-dev libxcb-shm0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg-turbo-progs imagemagick v4l-utils jq
  xvfb xauth xdotool openbox x11-utils weston qt6-wayland
  fonts-dejavu-core fonts-wine
  at-spi2-core python3-pyatspi qt6-base-private-dev
  libpipewire-0.3-dev pipewire pipewire-bin wireplumber libspa-0.2-modules dbus udev
  gstreamer1.0-tools gstreamer1.0-pipewire
  libyuv-dev
  make patch xz-utils
  lintian appstream desktop-file-utils man-db librsvg2-bin dpkg-dev fakeroot file
  qt6-translations-l10n
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
