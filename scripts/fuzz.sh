#!/usr/bin/env bash
# Builds the fuzz preset (clang, address and undefined-behaviour sanitizers, libFuzzer) and runs
# every fuzzer (every fuzz/*_fuzzer.cc that fuzz/CMakeLists.txt builds) side by side for a bounded time:
# FUZZ_SECONDS per fuzzer (default 60), or the first argument. The corpus grows in build/fuzz/corpus/<fuzzer> from run to run, seeded by make_seeds; a finding
# is written to build/fuzz/artifacts/ and fails the script. Prints each fuzzer's final statistics.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"

# Every fuzz/<name>_fuzzer.cc that fuzz/CMakeLists.txt builds.
fuzzers=()
for source in fuzz/*_fuzzer.cc; do
  name=$(basename "$source" _fuzzer.cc)
  if grep -q "add_executable(${name}_fuzzer" fuzz/CMakeLists.txt; then
    fuzzers+=("$name")
  fi
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target make_seeds "${fuzzers[@]/%/_fuzzer}"

dir=build/fuzz
rm -rf "$dir/seeds"
"$dir/fuzz/make_seeds" "$dir/seeds"
mkdir -p "$dir/artifacts"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# The fuzzers run side by side, each for the same bounded time.
run_one() {
  local fuzzer=$1 log="$dir/artifacts/$1.log"
  mkdir -p "$dir/corpus/$fuzzer" "$dir/seeds/$fuzzer"
  # A fuzzer's dictionary, when it has one: fuzz/<name>.dict.
  local dict=()
  if [ -f "fuzz/$fuzzer.dict" ]; then
    dict=(-dict="fuzz/$fuzzer.dict")
  fi
  # Messages beyond the 3040-byte record buffer need inputs longer than the default limit.
  "$dir/fuzz/${fuzzer}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 "${dict[@]}" \
    -max_len=4600 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/artifacts/${fuzzer}-" \
    "$dir/corpus/$fuzzer" "$dir/seeds/$fuzzer" >"$log" 2>&1
}

echo "=== ${fuzzers[*]/%/_fuzzer} for ${seconds}s each, side by side"
pids=()
for fuzzer in "${fuzzers[@]}"; do
  run_one "$fuzzer" &
  pids+=("$!")
done

status=0
summary=()
for i in "${!fuzzers[@]}"; do
  fuzzer=${fuzzers[$i]}
  log="$dir/artifacts/$fuzzer.log"
  if ! wait "${pids[$i]}"; then
    status=1
    echo "${fuzzer}_fuzzer FOUND A PROBLEM (see $log):"
    grep -E -A25 'ERROR|violated|runtime error|SUMMARY' "$log" | head -60 || tail -40 "$log"
  fi
  grep -h "^exchange outcomes" "$log" || true
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  stats=$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" |
          tr '\n' ' ' || true)
  summary+=("${fuzzer}_fuzzer: ${done_line:-no final line} | $stats")
done

echo "=== fuzz summary (${seconds}s each)"
printf '%s\n' "${summary[@]}"
exit "$status"
