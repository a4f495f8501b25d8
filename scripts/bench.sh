#!/usr/bin/env bash
# Builds the benchmark presets, `bench` (x86_64) and `bench-i386` (32-bit x86, the method's home),
# both Release with the benchmarks on and the tests off, and writes the benchmark table of each to
# build/bench/bench-table.md: per login path the method's cost next to its OpenSSL floor (bare,
# preceded by the clears one login makes, and the bound: all the work a login must do besides its
# computations), as medians and ranges over rounds with the load average, logins per second on 1,
# 2, 4 and 8 threads and peak resident memory over 1,000,000 logins; serve under 1 to 512
# connections next to a lean epoll HTTP floor; for x86_64 also the same logins through
# gss-ntlmssp's acceptor when GSSAPI and gss-ntlmssp are installed.
# Arguments go to login_bench (e.g. --rounds=15 or --benchmark_min_time=1); SERVE_LOAD_ARGS to
# serve_load (e.g. "--samples=5 --seconds=3").
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/bench/bench-table.md
tables=()
for preset in bench bench-i386; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  dir=build/$preset
  "$dir/bench/login_bench" --table="$dir/login-table.md" "$@" >"$dir/login-bench.log"
  "$dir/bench/login_bench" --memory=1000000 >"$dir/memory-table.md"
  serve_status=0
  # shellcheck disable=SC2086 # SERVE_LOAD_ARGS is a list of options
  "$dir/bench/serve_load" --table="$dir/serve-table.md" ${SERVE_LOAD_ARGS:-} >"$dir/serve-load.log" 2>&1 ||
    serve_status=$?
  {
    if [ "$preset" = bench ]; then echo "### x86_64"; else echo "### i386"; fi
    echo
    cat "$dir/login-table.md"
    echo
    echo "Peak resident memory (getrusage) of one process running the five paths in turn:"
    echo
    cat "$dir/memory-table.md"
    echo
    echo "serve under load, next to a lean epoll HTTP floor and to serve's own HTTP server:"
    echo
    if [ -s "$dir/serve-table.md" ]; then
      cat "$dir/serve-table.md"
    else
      echo "serve_load failed (status $serve_status): see $dir/serve-load.log"
    fi
    if [ "$preset" = bench ]; then
      if [ -x "$dir/bench/gss_ntlmssp_bench" ]; then
        echo
        echo "The same logins through gss-ntlmssp's acceptor (GSSAPI), one thread:"
        echo
        "$dir/bench/gss_ntlmssp_bench" --logins=2000
      else
        echo
        echo "gss_ntlmssp_bench not built: install gss-ntlmssp and libkrb5-dev."
      fi
    fi
    echo
  } >"$dir/bench-table-part.md"
  tables+=("$dir/bench-table-part.md")
done
cat "${tables[@]}" >"$out"
cat "$out"
echo "written to $out"
