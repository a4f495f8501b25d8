#!/usr/bin/env bash
# Builds the Debian packages for amd64 and i386 into build/package and build/package-i386, and
# prints their paths.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for p in package package-i386; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  (cd "build/$p" && rm -f ./*.deb && cpack -G DEB >/dev/null)
  ls "$PWD"/build/"$p"/*.deb
done
