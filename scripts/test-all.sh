#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the default build, the address and
# undefined-behaviour sanitizers both unoptimised (asan) and optimised (asan-opt), the 32-bit
# build, then format and clang-tidy over every first-party folder, the two Debian packages (built,
# checked and run through lintian), and, where present, the thread-sanitizer run, the bounded
# fuzz runs and the soak. The first stage that fails ends the run with a line naming it.
set -euo pipefail
cd "$(dirname "$0")/.."

# stage NAME COMMAND...: runs one stage; on failure says which and stops.
stage() {
  local name=$1
  shift
  echo "=== $name"
  if ! "$@"; then
    echo "test-all: stage '$name' failed" >&2
    exit 1
  fi
}

stage "install the dependencies" bash scripts/install-deps.sh

presets=(default asan asan-opt i386)
for p in "${presets[@]}"; do
  stage "preset $p: configure" cmake --preset "$p"
  stage "preset $p: build" cmake --build --preset "$p"
  stage "preset $p: tests" ctest --preset "$p"
done

stage "format and static analysis" bash scripts/lint.sh

# package.sh prints the packages' paths last; its status is checked before they are used.
package_log=$(mktemp)
trap 'rm -f "$package_log"' EXIT
stage "packages: build" bash -c 'set -o pipefail; bash scripts/package.sh | tee "$0"' "$package_log"
mapfile -t debs < <(grep -E '\.d?deb$' "$package_log" || true)
if [ "${#debs[@]}" -eq 0 ]; then
  echo "test-all: stage 'packages: build' named no package" >&2
  exit 1
fi
stage "packages: check" bash tests/package/check_package.sh "${debs[@]}"

if [ -x scripts/extra-checks.sh ]; then
  stage "extra checks (tsan, fuzzers, soak)" bash scripts/extra-checks.sh
fi
echo "all test presets passed: ${presets[*]}"
