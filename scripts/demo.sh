#!/usr/bin/env bash
# Builds everything, creates the demo server folder and store when there is none, and starts the
# viewer against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default

admin=build/bin/qorvan-admin
home="${QORVAN_GATE_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/qorvan-gate}"
if [ ! -d "$home" ]; then
  echo "Creating the demo server folder $home ..."
  "$admin" init
  "$admin" demo "${OSTRELO_DEMO_OBJECTS:-5000}"
  echo "Type the API password printed above into \"API пароль\" on the settings tab and press \"Подключиться\"."
else
  echo "Using the server folder $home. To set a new API password: $admin passwd"
fi
exec build/bin/ostrelo
