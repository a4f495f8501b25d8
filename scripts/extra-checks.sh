#!/usr/bin/env bash
# The reliability checks scripts/test-all.sh runs after the main presets: the whole suite under
# ThreadSanitizer, the bounded fuzz runs and the memory soak.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

echo "=== preset tsan"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan

echo "=== fuzzers"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

echo "=== soak"
bash scripts/soak.sh

echo "extra checks passed in $((SECONDS - start))s"
