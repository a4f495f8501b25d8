#!/usr/bin/env bash
# lint.sh [BUILD_DIR]: fails when a tracked C or C++ file is not clang-formatted, when an include
# runs against the floor plan (check-layers.sh), or when clang-tidy finds anything in a first-party
# folder: the wipe, the method, the stand-ins, the test peer and oracle, the host, the tests, the
# fuzzers and the benchmarks. The compile commands come from BUILD_DIR
# (default build/lint), configured here with clang and with the benchmarks and fuzzers on, so that
# every file has its own command; nothing is built there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/lint}
folders=(base src platform testing host tests fuzz bench)

mapfile -t files < <(git ls-files '*.c' '*.cc' '*.h' | grep -v '^host/.*\.h\.in$')
clang-format --dry-run -Werror "${files[@]}"
bash scripts/check-layers.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVESKAR_TESTS=ON -DVESKAR_BENCH=ON -DVESKAR_FUZZ=ON >/dev/null
# clang-tidy parses with clang: drop the options only gcc knows, should any be there.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
sed -E 's/ -m(memcpy|memset)-strategy=[^ "]*//g; s/ -flto=auto//g; s/ -ffat-lto-objects//g' \
  "$build/compile_commands.json" >"$db/compile_commands.json"
mapfile -t sources < <(git ls-files "${folders[@]/%//*.cc}")
printf '%s\n' "${sources[@]}" |
  xargs -P "${LINT_JOBS:-$(nproc)}" -n 4 clang-tidy -p "$db" --quiet \
    --extra-arg=-Wno-unknown-warning-option 2>&1 |
  { grep -E '(warning|error):' && exit 1 || exit 0; }
echo "lint: ok"
