#!/usr/bin/env bash
# Installs the packages that scripts/build-packages.sh made in build-deb/ on this machine and
# checks the installed files as an administrator would use them, without systemd (CI machines
# run none): the accounts and the data folder, nothing started, the store set up as the
# packaged account, the server started by hand as that account on the packaged socket, the
# installed viewer (offscreen) logging on through it as a member of qorvan-admin, the units
# verified, and a purge that leaves nothing of ours but the accounts. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 && exec sudo "$0" "$@"
  echo "package-smoke.sh: run it as root (it installs and purges packages)" >&2
  exit 1
fi

out="$PWD/build-deb"
socket=/run/qorvan-gate-admin.sock
state=/var/lib/qorvan-gate
viewer_user=ostrelo-smoke
scratch=$(mktemp -d /tmp/ostrelo-smoke-XXXXXX)
chmod 0755 "$scratch"
server_pid=""
viewer_pid=""
cleanup() {
  [ -n "$viewer_pid" ] && kill "$viewer_pid" 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    rm -f "$socket"
  fi
  wait 2>/dev/null || true
  if id "$viewer_user" >/dev/null 2>&1; then userdel -r "$viewer_user" >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }

# It purges what it installs, data folder and all: never over an installation of the machine's.
if dpkg -l ostrelo qorvan-gate-admin 2>/dev/null | grep -qE '^[a-z][A-Z] '; then
  fail "ostrelo or qorvan-gate-admin is installed here already; this check would purge it with its data"
fi
debs=("$out"/ostrelo_*.deb "$out"/qorvan-gate-admin_*.deb)
for d in "${debs[@]}"; do [ -f "$d" ] || fail "no package $d: run scripts/build-packages.sh first"; done
# What the packages hold, to check that a purge takes all of it.
for d in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$d" | tar -t | sed 's|^\./|/|'; done |
  grep -v '/$' | sort -u >"$scratch/files"

step "apt-get install ${debs[*]##*/}"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "apt-get install"; }

step "accounts, data folder, nothing started"
getent passwd qorvan-gate >/dev/null || fail "no account qorvan-gate"
getent group qorvan-admin >/dev/null || fail "no group qorvan-admin"
[ "$(stat -c '%U:%G %a' "$state")" = "qorvan-gate:qorvan-gate 700" ] ||
  fail "$state is $(stat -c '%U:%G %a' "$state"), not qorvan-gate:qorvan-gate 700"
if [ ! -d /run/systemd/system ]; then
  pgrep -f /usr/sbin/qorvan-gate-admind >/dev/null && fail "a server runs on a system without systemd"
  [ -e "$socket" ] && fail "$socket exists on a system without systemd"
fi
for program in ostrelo qorvan-admin qorvan-gate-admind; do
  "$program" --version | grep -q "^$program " || fail "$program --version"
  man -w "$program" >/dev/null || fail "no manual page for $program"
done
QT_QPA_PLATFORM= DISPLAY= WAYLAND_DISPLAY= ostrelo --help | grep -q '^Usage: ostrelo' || fail "ostrelo --help"
[ -f /usr/share/bash-completion/completions/qorvan-admin ] || fail "no bash completion"

if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify and security"
  systemd-analyze verify /lib/systemd/system/qorvan-gate-admin.socket /lib/systemd/system/qorvan-gate-admin.service
  systemd-analyze security --offline=yes /lib/systemd/system/qorvan-gate-admin.service | tail -n 1
fi

step "qorvan-admin init and demo as qorvan-gate"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
as_server() { runuser -u qorvan-gate -- env QORVAN_GATE_HOME="$state" "$@"; }
printf '%s\n' "$password" | as_server qorvan-admin init --password-stdin
as_server qorvan-admin demo 200 >/dev/null
[ "$(as_server qorvan-admin list | wc -l)" -eq 201 ] || fail "qorvan-admin list does not show the 200 demo objects"

step "the server by hand as qorvan-gate on $socket"
# systemd-socket-activate stands in for the socket unit: root makes the socket, the server
# drops to the packaged account; the socket gets the unit's group and mode.
systemd-socket-activate -l "$socket" -E QORVAN_GATE_HOME="$state" \
  /usr/sbin/qorvan-gate-admind --user qorvan-gate --group qorvan-admin --idle-exit 120 \
  2>"$scratch/server.log" &
server_pid=$!
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "no socket $socket"
chgrp qorvan-admin "$socket"
chmod 0660 "$socket"

step "the installed viewer, offscreen, as a member of qorvan-admin"
useradd -m -G qorvan-admin -s /bin/sh "$viewer_user"
home=$(getent passwd "$viewer_user" | cut -d: -f6)
# The password as the settings hold a typed one that was not protected (the viewer reads both).
runuser -u "$viewer_user" -- mkdir -p "$home/.config/ostrelo"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Velmora\\Ostrelo]\n"APIpass"="%s"\n' \
  "$password" | runuser -u "$viewer_user" -- tee "$home/.config/ostrelo/registry.reg" >/dev/null
runuser -u "$viewer_user" -- env -i HOME="$home" PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen \
  XDG_RUNTIME_DIR="$scratch" /usr/bin/ostrelo >"$scratch/viewer.log" 2>&1 &
viewer_pid=$!
uid=$(id -u "$viewer_user")
for _ in $(seq 100); do
  grep -q "uid $uid.*logon succeeded" "$scratch/server.log" && break
  kill -0 "$viewer_pid" 2>/dev/null || break
  sleep 0.2
done
cat "$scratch/server.log"
grep -q "uid $uid.*logon succeeded" "$scratch/server.log" ||
  { cat "$scratch/viewer.log"; fail "the viewer did not log on through $socket"; }
kill "$viewer_pid"; wait "$viewer_pid" 2>/dev/null || true; viewer_pid=""

step "the installed qorvan-admin through the server as a member of qorvan-admin"
printf '%s\n' "$password" | runuser -u "$viewer_user" -- tee "$home/.qorvan-pass" >/dev/null
count=$(runuser -u "$viewer_user" -- env -i HOME="$home" PATH=/usr/bin:/bin /usr/bin/qorvan-admin \
  --connect "unix:$socket" --password-file "$home/.qorvan-pass" list --private --count) ||
  { cat "$scratch/server.log"; fail "qorvan-admin list --count through $socket"; }
[ "$count" = 200 ] || fail "qorvan-admin through the server counts $count objects, not 200"

step "the installed viewer listing, opening and deleting through the server (Xvfb, AT-SPI)"
# The end-to-end steps on a store of their own: the same folder, emptied, that the running
# server serves; the viewer runs as root, whom the server admits too.
find "$state" -mindepth 1 -delete
/usr/bin/python3 tests/e2e/test_accessibility.py --build /usr --server-home "$state" --server-user qorvan-gate --timeout 120 ||
  { cat "$scratch/server.log"; fail "the end-to-end steps through the installed server"; }
# The viewer went through the server, not a module of its own.
grep -q "(uid 0, pid [0-9]*): logon succeeded" "$scratch/server.log" ||
  { cat "$scratch/server.log"; fail "the end-to-end viewer did not log on through the server"; }
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
rm -f "$socket"

step "apt-get purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ostrelo qorvan-gate-admin >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "apt-get purge"; }
left=$(while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done <"$scratch/files")
[ -z "$left" ] || fail "the purge left: $left"
[ -e "$state" ] && fail "the purge left $state"
if dpkg -l ostrelo qorvan-gate-admin 2>/dev/null | grep -qE '^(ii|rc|iU|iF)'; then
  fail "a package is still installed or has configuration left"
fi
# Debian keeps system accounts after a purge (files elsewhere may still be theirs).
echo "kept after the purge, as Debian does: account qorvan-gate, group qorvan-admin"
echo "PASS"
