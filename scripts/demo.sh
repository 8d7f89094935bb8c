#!/usr/bin/env bash
# Builds everything, creates the demo server folder and store when there is none, starts a
# per-user administration server for it on $XDG_RUNTIME_DIR and the viewer, which reaches the
# server as a local server: the way an installation reaches the system's service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default

admin=build/bin/qorvan-admin
home="${QORVAN_GATE_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/qorvan-gate}"
export QORVAN_GATE_HOME="$home"
if [ ! -d "$home" ]; then
  echo "Creating the demo server folder $home ..."
  "$admin" init
  "$admin" demo "${OSTRELO_DEMO_OBJECTS:-5000}"
  echo "Type the API password printed above into \"API пароль\" on the settings tab and press \"Подключиться\"."
else
  echo "Using the server folder $home. To set a new API password: $admin passwd"
fi

if [ "$(id -u)" -eq 0 ]; then
  # The server never serves as root, and the demo store is root's: the module in-process.
  echo "Running as root: the viewer loads the administration object in-process; as a normal user it reaches a local server."
  exec build/bin/ostrelo
fi

# The runtime folder of the login session; a private one of our own when there is none.
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d)"
  own_runtime=1
fi
export XDG_RUNTIME_DIR
socket="$XDG_RUNTIME_DIR/qorvan-gate-admin-demo.sock"

build/bin/qorvan-gate-admind --listen "$socket" --home "$home" &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$socket"
  if [ -n "${own_runtime:-}" ]; then rmdir "$XDG_RUNTIME_DIR" 2>/dev/null || true; fi
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  kill -0 "$server" 2>/dev/null || { echo "The administration server did not start." >&2; exit 1; }
  sleep 0.05
done

# This run's registration: Qorvan.QorvanAdmin is the server on the demo socket. A user's own
# registration in ~/.config/ostrelo/classes still wins.
OSTRELO_CLASSES_DIR="$PWD/build/share/ostrelo/demo-classes" build/bin/ostrelo
