#!/usr/bin/env bash
# lint.sh [BUILD_DIR]: fails when a tracked C or C++ file is not clang-formatted, or when clang-tidy
# finds anything in the method or the stand-ins (compile commands from BUILD_DIR, default
# build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

mapfile -t files < <(git ls-files '*.c' '*.cc' '*.h' | grep -v '^host/.*\.h\.in$')
clang-format --dry-run -Werror "${files[@]}"

if [ -f "$build/compile_commands.json" ]; then
  # clang-tidy parses with clang: drop the options only gcc knows (and the LTO ones it need not see).
  db=$(mktemp -d)
  trap 'rm -rf "$db"' EXIT
  sed -E 's/ -m(memcpy|memset)-strategy=[^ "]*//g; s/ -flto=auto//g; s/ -ffat-lto-objects//g' "$build/compile_commands.json" >"$db/compile_commands.json"
  git ls-files 'src/*.cc' 'platform/*.cc' |
    xargs -P "$(nproc)" -n 4 clang-tidy -p "$db" --quiet --extra-arg=-Wno-unknown-warning-option 2>&1 |
    { grep -E '(warning|error):' && exit 1 || exit 0; }
fi
echo "lint: ok"
