#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent; quiet when all is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-image-formats-plugins libqt6opengl6-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libmfx-dev libasound2-dev
  libgtest-dev libgmock-dev
  ffmpeg python3 fonts-liberation fontconfig imagemagick mediainfo dvgrab xdg-utils
  libimage-exiftool-perl
  xvfb xauth x11-apps x11-utils
  clang libclang-rt-14-dev mold
  qt6-webengine-dev libjs-leaflet poppler-utils libxml2-utils openssl
  libraw1394-dev libavc1394-dev libiec61883-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    # A minimal Debian has no sudo: say what root has to run rather than failing on a missing command.
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run as root, then run this again:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
