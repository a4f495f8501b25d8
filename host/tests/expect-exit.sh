#!/usr/bin/env bash
# expect-exit.sh CODE REGEX COMMAND...: runs COMMAND and passes when it exits with CODE and its
# output (standard output and error together) matches the extended regular expression REGEX.
set -u
want=$1
pattern=$2
shift 2
out=$("$@" 2>&1)
got=$?
printf '%s\n' "$out"
if [ "$got" -ne "$want" ]; then
  echo "expect-exit: exit code $got, expected $want" >&2
  exit 1
fi
if ! printf '%s\n' "$out" | grep -Eq -- "$pattern"; then
  echo "expect-exit: output does not match: $pattern" >&2
  exit 1
fi
