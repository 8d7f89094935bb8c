#!/bin/bash
# Installs the build tree with cmake --install --prefix into a scratch folder and checks what
# the units and the class registration name there. Usage: test_install.sh CMAKE BUILD_DIR
set -uo pipefail
cmake=$1
build=$2
scratch=$(mktemp -d /tmp/ostrelo-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/some prefix/elsewhere"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

system="$prefix/lib/systemd/system"
user="$prefix/lib/systemd/user"
for unit in "$system/qorvan-gate-admin.service" "$user/qorvan-gate-admin.service"; do
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  program=${exec_start%% --*}
  program=${program#\"}
  program=${program%\"}
  [ "$program" = "$prefix/sbin/qorvan-gate-admind" ] || fail "$unit starts '$program', not the prefix's server"
  [ -x "$program" ] || fail "$unit names $program, which is not there"
done
grep -rn '@[A-Z_]*@' "$system" "$user" "$prefix/share/ostrelo" "$prefix/share/metainfo" && fail "a placeholder is left"
grep -q '^Contexts = LocalServer$' "$prefix/share/ostrelo/classes/qorvan-admin.class" ||
  fail "the installed registration does not name the local server"
grep -q '^Server = /run/qorvan-gate-admin.sock$' "$prefix/share/ostrelo/classes/qorvan-admin.class" ||
  fail "the installed registration does not name the system socket"
"$prefix/bin/qorvan-admin" --version | grep -q '^qorvan-admin ' || fail "the installed qorvan-admin has no --version"

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian's package systemd has it)"
  [ $failures -eq 0 ] && exit 77
  exit 1
fi
# The units name their manual page; man finds the prefix's through MANPATH.
export MANPATH="$prefix/share/man:"
systemd-analyze verify "$system/qorvan-gate-admin.socket" "$system/qorvan-gate-admin.service" ||
  fail "systemd-analyze verify of the system units"
mkdir -m 0700 "$scratch/runtime"
XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze --user verify "$user/qorvan-gate-admin.socket" \
  "$user/qorvan-gate-admin.service" || fail "systemd-analyze verify of the user units"
exposure=$(systemd-analyze security --offline=yes "$system/qorvan-gate-admin.service" 2>/dev/null |
  sed -n 's/.*Overall exposure level for qorvan-gate-admin.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $exposure"
if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }'; then
  fail "the service's exposure is '$exposure', above 3.0"
fi

[ $failures -eq 0 ] && echo PASS
exit $((failures > 0))
