#!/bin/bash
# The bash completion of qorvan-admin: what it offers at each place of a command line.
# Usage: test_completion.sh COMPLETION_FILE
set -uo pipefail
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "FAIL: $framework is missing (Debian's package bash-completion)"; exit 1; }
# shellcheck disable=SC1090
source "$framework"
source "$1"
failures=0
# expect "WORDS ..." "OFFERED" : the last word is the one being completed.
expect() {
  local line=$1 want=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _qorvan_admin
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' offers '$got', not '$want'"
    failures=$((failures + 1))
  fi
}
expect "qorvan-admin " "init passwd demo import list purge stats locate check config help --home --connect --password-file --help --version"
expect "qorvan-admin --home /srv/store c" "check config"
expect "qorvan-admin li" "list"
expect "qorvan-admin list --" "--mask --whole --private --category --detailed --format --count --help"
expect "qorvan-admin --connect unix:/run/x.sock pu" "purge"
expect "qorvan-admin --connect li" "list"
expect "qorvan-admin --connect --password-file /tmp/p purge --all-" "--all-variants"
expect "qorvan-admin list --format " "tsv csv json"
expect "qorvan-admin stats --by " "host type"
expect "qorvan-admin stats --" "--mask --whole --private --category --top --by --help"
expect "qorvan-admin purge --mask " ""
expect "qorvan-admin init --" "--password-stdin --help"
expect "qorvan-admin check --r" "--repair"
expect "qorvan-admin help s" "stats"
expect "qorvan-admin help l" "list locate"
expect "qorvan-admin config " "store --help"
expect "qorvan-admin config store " "sqlite nginx squid apache"
expect "qorvan-admin config store nginx --" "--cache-dir --levels --purge-url --index"
expect "qorvan-admin config store squid --cache-dir /var/spool/squid --" "--cache-dir --l1 --l2 --purge-address"
expect "qorvan-admin config store apache --" "--cache-root --levels --length"
expect "qorvan-admin config store nginx --levels " ""
[ $failures -eq 0 ] && echo PASS
exit $((failures > 0))
