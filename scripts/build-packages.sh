#!/usr/bin/env bash
# Builds the Debian packages ostrelo and qorvan-gate-admin (and their -dbgsym) from the working
# tree into build-deb/, and checks them with lintian. Needs the packages that
# scripts/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(dpkg-parsechangelog -S Version)
out="$PWD/build-deb"
src="$out/ostrelo-$version"
rm -rf "$out"
mkdir -p "$src"
# dpkg-buildpackage writes into the folder above the sources, so it builds a copy: the files
# git knows and the new ones it does not ignore, as they are in the working tree.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do if [ -e "$f" ]; then printf '%s\0' "$f"; fi; done |
  tar --null --no-recursion -T - -cf - | tar -xf - -C "$src"
git describe --tags --always --dirty >"$src/.git-describe" 2>/dev/null || rm -f "$src/.git-describe"

jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b)

changes=$(ls "$out"/ostrelo_"$version"_*.changes)
echo "== lintian $changes"
lintian --fail-on error,warning --info "$changes"
ls -l "$out"/*.deb
