#!/bin/bash
# scripts/install-deps.sh run by a user who is not root, on a machine where packages are
# missing: without sudo it prints the one apt-get command for root and exits 1; with sudo it
# installs through sudo. dpkg-query and sudo are stand-ins on a PATH of the test's own, so
# nothing is installed. Usage: test_install_deps.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d /tmp/ostrelo-deps-XXXXXX)
chmod 0755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$scratch/bin"
for tool in bash id grep cat; do ln -s "$(command -v "$tool")" "$scratch/bin/$tool"; done
# Nothing is installed, as on a fresh machine.
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/dpkg-query"
chmod 0755 "$scratch/bin/dpkg-query"

# As a user who is not root: nobody when the test runs as root.
as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$scratch/bin" "$@"
  else
    env -i PATH="$scratch/bin" "$@"
  fi
}

as_user /bin/bash "$source_dir/scripts/install-deps.sh" >"$scratch/out" 2>"$scratch/err"
status=$?
[ $status -eq 1 ] || fail "without sudo: exit $status, not 1"
grep -q 'sudo: command not found' "$scratch/err" && fail "without sudo: the shell's own error"
commands=$(grep -c '^  apt-get ' "$scratch/err")
[ "$commands" -eq 1 ] || fail "without sudo: $commands apt-get commands, not one"
grep -Eq '^  apt-get install -y --no-install-recommends .*\bcmake\b.*\bqt6-base-dev\b' "$scratch/err" ||
  fail "without sudo: no apt-get install of the missing packages"
[ -s "$scratch/out" ] && fail "without sudo: wrote to standard output: $(cat "$scratch/out")"

# With sudo, every step that needs root goes through it, as before.
printf '#!/bin/sh\necho "$*" >>%s/sudo.log\n' "$scratch" >"$scratch/bin/sudo"
chmod 0755 "$scratch/bin/sudo"
touch "$scratch/sudo.log"
chmod 0666 "$scratch/sudo.log"
as_user /bin/bash "$source_dir/scripts/install-deps.sh" >"$scratch/out" 2>"$scratch/err"
status=$?
[ $status -eq 0 ] || fail "with sudo: exit $status: $(cat "$scratch/err")"
grep -Eq '^apt-get install -y -qq --no-install-recommends .*\bcmake\b' "$scratch/sudo.log" ||
  fail "with sudo: no apt-get install through sudo: $(cat "$scratch/sudo.log")"

[ $failures -eq 0 ] && echo PASS
exit $((failures > 0))
