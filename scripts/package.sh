#!/usr/bin/env bash
# Builds the Debian packages for amd64 and i386 into build/package and build/package-i386, and
# prints their paths: veskar_VERSION_ARCH.deb and its debug symbols, veskar-dbgsym_VERSION_ARCH.ddeb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test

# CPack (3.25) writes the debug package's md5sums with the paths of its build tree; repack it with
# the paths dpkg uses, the symbol files not executable, and its documentation folder pointing at
# the main package's (as Debian's debug packages have it).
fix_dbgsym() {
  local ddeb=$1 tree
  tree=$(mktemp -d)
  chmod 755 "$tree"
  dpkg-deb -R "$ddeb" "$tree"
  find "$tree/usr/lib/debug" -type f -name '*.debug' -exec chmod 644 {} +
  install -d "$tree/usr/share/doc"
  ln -s veskar "$tree/usr/share/doc/veskar-dbgsym"
  (cd "$tree" && find usr -type f -printf '%P\n' | sort | sed 's#^#usr/#' | xargs md5sum) \
    >"$tree/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$ddeb" >/dev/null
  rm -rf "$tree"
}

for p in package package-i386; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  (cd "build/$p" && rm -f ./*.deb ./*.ddeb && cpack -G DEB >/dev/null)
  for ddeb in "$PWD"/build/"$p"/*.ddeb; do
    fix_dbgsym "$ddeb"
  done
  ls "$PWD"/build/"$p"/*.deb "$PWD"/build/"$p"/*.ddeb
done
