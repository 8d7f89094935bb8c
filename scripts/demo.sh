#!/usr/bin/env bash
# Builds what the demo runs (the viewer, the in-process module, the local server, qorvan-admin),
# creates the demo server folder and store when there is none and stores its API password for
# this user's viewer, then starts a per-user administration server for it on $XDG_RUNTIME_DIR
# and the viewer, which reaches the server as a local server (the way an installation reaches
# the system's service), logs on by itself and opens on the listing.
#
# The output of the steps goes into build/demo.log; the terminal gets one line a step.
# OSTRELO_DEMO_OBJECTS: how many objects a new demo store gets (5000).
# OSTRELO_DEMO_BUILD_DIR: a build tree made already, used as it is: nothing is installed or built.
# OSTRELO_DEMO_LOG: the log file instead of build/demo.log.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${OSTRELO_DEMO_BUILD_DIR:-build}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
log="${OSTRELO_DEMO_LOG:-$build/demo.log}"
: >"$log"
tty=""
[ -t 1 ] && tty=1

# Runs a step with its output in the log and one line on the terminal: the label, shown at once
# and followed on a terminal by ninja's count of what it built, or, with "lazy", shown at the
# step's first output (a step that has nothing to do says nothing). A failure shows the end of
# the log.
step() {
  local when=$1 label=$2
  shift 2
  printf '== %s\n' "$label" >>"$log"
  [ "$when" = lazy ] || show "$label"
  local rc=0
  set +e
  "$@" 2>&1 | {
    shown=""
    [ "$when" = lazy ] || shown=1
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$log"
      if [ -z "$shown" ]; then
        # A line of its own: sudo may ask for a password next.
        printf '%s\n' "$label"
        shown=1
      fi
      if [ -n "$tty" ] && [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
        printf '\r\033[K%s [%s/%s]' "$label" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
      fi
    done
  }
  rc=${PIPESTATUS[0]}
  set -e
  if [ -n "$tty" ] && [ "$when" != lazy ]; then
    if [ "$rc" -eq 0 ]; then printf '\r\033[K%s: done\n' "$label"; else printf '\n'; fi
  fi
  if [ "$rc" -ne 0 ]; then
    printf '%s failed (exit status %d). The last lines of its log:\n' "$label" "$rc" >&2
    tail -n 25 "$log" >&2
    printf 'The whole log: %s\n' "$log" >&2
    exit 1
  fi
}
# A step's line: on a terminal it is finished by the step; elsewhere it stands alone.
show() {
  if [ -n "$tty" ]; then printf '%s' "$1"; else printf '%s\n' "$1"; fi
}

if [ -z "${OSTRELO_DEMO_BUILD_DIR:-}" ]; then
  step lazy "Installing the Debian packages that are missing" scripts/install-deps.sh
  # Only what the demo runs; the tests and benchmarks are built by scripts/test.sh. The build
  # tree's class registrations are written by the configure step.
  step now "Building the viewer and the demo server" \
    bash -c 'cmake --preset default && cmake --build --preset default --target ostrelo qorvan_admin qorvan-gate-admind qorvan-admin'
fi

admin="$build/bin/qorvan-admin"
home="${QORVAN_GATE_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/qorvan-gate}"
export QORVAN_GATE_HOME="$home"
password=""
stored=""
if [ ! -d "$home" ]; then
  objects="${OSTRELO_DEMO_OBJECTS:-5000}"
  printf '== Creating the demo server folder %s\n' "$home" >>"$log"
  echo "Creating the demo server folder $home with $objects objects"
  # Until its password is stored or shown, a folder made here is of no use to anyone: a failure
  # or an interruption removes it, and the next run makes it afresh.
  trap 'rm -rf -- "$home"' EXIT
  # init prints the generated password on its standard output, once.
  if ! password="$("$admin" init 2>>"$log")" || [ -z "$password" ] ||
     ! "$admin" demo "$objects" >>"$log" 2>&1; then
    echo "Creating the demo server folder failed. The last lines of the log ($log):" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
  # The viewer keeps it as it keeps a typed password; a password of the user's own stays.
  set +e
  printf '%s\n' "$password" | "$build/bin/ostrelo" --store-password >>"$log" 2>&1
  rc=$?
  set -e
  case $rc in
    0) stored=yes ;;
    2) stored=kept ;;
    *) stored=failed ;;
  esac
  trap - EXIT
else
  echo "Using the server folder $home as it is (to set a new API password: $admin passwd)."
fi

if [ -n "$password" ]; then
  echo
  echo "The demo server's API password, shown only this once:"
  echo "    $password"
  case $stored in
    yes) echo "It is stored for you, so the viewer logs on and lists the demo cache by itself." ;;
    kept) echo "Another password stored for you is kept: type this one into \"API пароль\" and press \"Подключиться\"." ;;
    *) echo "It could not be stored for you (see $log): type it into \"API пароль\" and press \"Подключиться\"." ;;
  esac
  echo "To change it: $admin passwd (reads it from standard input), then type it into \"API пароль\"."
  echo
fi
password=""

# The last lines: what runs, how to stop it, what to read next.
readme='README.md: "How to use it", then "Serving a real proxy cache"'

if [ "$(id -u)" -eq 0 ]; then
  # The server never serves as root, and the demo store is root's: the module in-process.
  echo "Running: the viewer, with the administration object in-process (as root no server runs),"
  echo "over the store in $home. Close the window or press Ctrl+C to stop it."
  echo "Log: $log"
  echo "Read next: $readme."
  exec "$build/bin/ostrelo" --refresh >>"$log" 2>&1
fi

# The runtime folder of the login session; a private one of our own when there is none.
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d)"
  own_runtime=1
fi
export XDG_RUNTIME_DIR
socket="$XDG_RUNTIME_DIR/qorvan-gate-admin-demo.sock"

printf '== The demo server on %s\n' "$socket" >>"$log"
"$build/bin/qorvan-gate-admind" --listen "$socket" --home "$home" >>"$log" 2>&1 &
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
  kill -0 "$server" 2>/dev/null || { echo "The administration server did not start; see $log." >&2; exit 1; }
  sleep 0.05
done

echo "Running: the demo server on $socket (pid $server)"
echo "over the store in $home, and the viewer. Close the window or press Ctrl+C to stop both."
echo "Log: $log"
echo "Read next: $readme."
# This run's registration: Qorvan.QorvanAdmin is the server on the demo socket. A user's own
# registration in ~/.config/ostrelo/classes still wins.
printf '== The viewer\n' >>"$log"
OSTRELO_CLASSES_DIR="$build/share/ostrelo/demo-classes" "$build/bin/ostrelo" --refresh >>"$log" 2>&1
