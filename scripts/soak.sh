#!/usr/bin/env bash
# The memory soak: mixed logins through the real libveskar.so, every outcome checked.
#   1. 200,000 logins in a plain build, with the peak resident set size at 10,000, 50,000,
#      100,000 and 200,000 logins: it must not grow after the first checkpoint.
#   2. SOAK_VALGRIND logins (default 20,000) under valgrind memcheck: no error, no leak.
#   3. SOAK_LOGINS logins (default 200,000) under the address sanitizer's leak checker, in the
#      optimised asan-opt preset (the Debug sanitizer builds take minutes for as many): no leak.
set -euo pipefail
cd "$(dirname "$0")/.."
logins="${SOAK_LOGINS:-200000}"
valgrind_logins="${SOAK_VALGRIND:-20000}"

plain=build/soak
cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$plain" --target veskar_soak veskar
soak="$plain/testing/soak/veskar_soak"

echo "=== peak memory over $logins logins"
out=$("$soak" "$logins" 10000 50000 100000 "$logins")
echo "$out"
first=$(echo "$out" | sed -n 's/^after 10000 logins: peak RSS \([0-9]*\) KiB$/\1/p')
last=$(echo "$out" | sed -n 's/^.*all correct: peak RSS \([0-9]*\) KiB$/\1/p')
# Allocator pages settle within the first thousands of logins; 1 MiB of slack for them.
if [ -z "$first" ] || [ -z "$last" ] || [ "$last" -gt $((first + 1024)) ]; then
  echo "peak RSS grew from ${first:-?} KiB to ${last:-?} KiB" >&2
  exit 1
fi
echo "peak RSS ${first} KiB after 10000 logins, ${last} KiB after $logins"

echo "=== valgrind memcheck over $valgrind_logins logins"
valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible "$soak" "$valgrind_logins"

echo "=== leak checker over $logins logins"
cmake --preset asan-opt >/dev/null
cmake --build --preset asan-opt --target veskar_soak veskar
ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="exitcode=23:report_objects=1" \
  build/asan-opt/testing/soak/veskar_soak "$logins"
echo "soak passed"
