#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need. Does nothing when all
# of them are there already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libpugixml-dev libsodium-dev libre2-dev libsqlite3-dev zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  shared-mime-info xdg-utils adwaita-icon-theme fonts-wine fonts-dejavu-core
  xvfb xauth dbus dbus-x11 at-spi2-core python3-pyatspi
  nginx-light libnginx-mod-http-cache-purge curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
