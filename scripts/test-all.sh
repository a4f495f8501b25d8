#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the default build, the address and
# undefined-behaviour sanitizers both unoptimised (asan) and optimised (asan-opt), the 32-bit
# build, then format and clang-tidy over every first-party folder (and, where present, the
# thread-sanitizer run, the bounded fuzz runs and the soak).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

presets=(default asan asan-opt i386)
for p in "${presets[@]}"; do
  echo "=== preset $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  ctest --preset "$p"
done

echo "=== format and static analysis"
bash scripts/lint.sh

echo "=== packages"
mapfile -t debs < <(bash scripts/package.sh | grep '\.deb$')
bash tests/package/check_package.sh "${debs[@]}"

if [ -x scripts/extra-checks.sh ]; then
  bash scripts/extra-checks.sh
fi
echo "all test presets passed: ${presets[*]}"
