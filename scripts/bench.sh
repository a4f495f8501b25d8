#!/usr/bin/env bash
# Builds the `bench` preset (Release, benchmarks on, tests off) and writes the benchmark table to
# build/bench/bench-table.md: per login path the method's cost next to its OpenSSL floor, logins
# per second on 1, 2, 4 and 8 threads, peak resident memory over 1,000,000 logins, and the same
# logins through gss-ntlmssp's acceptor when GSSAPI and gss-ntlmssp are installed.
# Arguments go to login_bench (e.g. --repetitions=5 or --benchmark_min_time=1).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build --preset bench

dir=build/bench
out=$dir/bench-table.md
"$dir/bench/login_bench" --table="$dir/login-table.md" "$@" >"$dir/login-bench.log"
"$dir/bench/login_bench" --memory=1000000 >"$dir/memory-table.md"
{
  cat "$dir/login-table.md"
  echo
  echo "Peak resident memory (getrusage) of one process running the five paths in turn:"
  echo
  cat "$dir/memory-table.md"
  if [ -x "$dir/bench/gss_ntlmssp_bench" ]; then
    echo
    echo "The same logins through gss-ntlmssp's acceptor (GSSAPI), one thread:"
    echo
    "$dir/bench/gss_ntlmssp_bench" --logins=2000
  else
    echo
    echo "gss_ntlmssp_bench not built: install gss-ntlmssp and libkrb5-dev."
  fi
} >"$out"
cat "$out"
echo "written to $out"
