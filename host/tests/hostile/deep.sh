#!/usr/bin/env bash
# deep.sh FILE: writes a directory whose "users" value is an array nested 200,000 deep.
set -eu
{
  printf '{"users": '
  head -c 200000 /dev/zero | tr '\0' '['
} >"$1"
