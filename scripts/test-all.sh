#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the default, sanitizer and 32-bit
# builds (and, where present, the thread-sanitizer run and the bounded fuzz runs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

presets=(default asan i386)
for p in "${presets[@]}"; do
  echo "=== preset $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  ctest --preset "$p"
done

echo "=== format and static analysis"
bash scripts/lint.sh build/default

echo "=== packages"
mapfile -t debs < <(bash scripts/package.sh | grep '\.deb$')
bash tests/package/check_package.sh "${debs[@]}"

if [ -x scripts/extra-checks.sh ]; then
  bash scripts/extra-checks.sh
fi
echo "all test presets passed: ${presets[*]}"
