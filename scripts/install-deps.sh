#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need. Does nothing when all
# of them are there already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-translations-l10n libqt6svg6
  libpugixml-dev libsodium-dev libre2-dev libsqlite3-dev zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  shared-mime-info xdg-utils adwaita-icon-theme fonts-wine fonts-dejavu-core
  xvfb xauth xdotool dbus dbus-x11 at-spi2-core python3-pyatspi
  nginx-light libnginx-mod-http-cache-purge curl
  squid apache2
  debhelper dpkg-dev lintian systemd man-db bash-completion
  openssh-client openssh-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "Debian packages are missing, and there is no sudo to install them with. As root, run:" >&2
    echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The servers among them (nginx, squid, apache2, sshd) must not start as system services: the tests run
# instances of their own on free loopback ports, and a system squid or apache2 would hold port
# 3128 or 80 and write into /var. Without a policy of the machine's own, one that refuses every
# service start stands in while the packages are installed.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ -n "$own_policy" ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Where a service this run installed started all the same, stop it and keep it from starting at
# boot; one that was there before is left as it was.
for pair in squid:squid apache2:apache2 openssh-server:ssh; do
  package=${pair%%:*} service=${pair#*:}
  case " ${missing[*]} " in *" $package "*) ;; *) continue ;; esac
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now "$service" >/dev/null 2>&1 || true
  elif command -v service >/dev/null 2>&1; then
    $SUDO service "$service" stop >/dev/null 2>&1 || true
  fi
done
