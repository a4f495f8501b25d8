#!/usr/bin/env bash
# check_compare.sh LIBRARY OBJECT...: fails when the method can compare a response with an
# early-exit comparison: LIBRARY (libveskar.so) and its OBJECTs may not call memcmp, bcmp or a
# string comparison, and the verification passes must compare through SecretsEqual, which
# accumulates every difference. (A comparison the compiler inlines for a fixed size reads all
# bytes without a branch per byte; a call with a variable size is the early-exit kind.)
set -euo pipefail
lib=$1
shift
fail=0
say() { echo "check_compare: $*"; fail=1; }
early_exit='^(memcmp|bcmp|__memcmp_chk|strcmp|strncmp|wmemcmp|wcscmp|wcsncmp|strcasecmp|strncasecmp)$'

found=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | grep -E "$early_exit" || true)
[ -z "$found" ] || say "$lib calls $(echo "$found" | tr '\n' ' ')"
# readelf, not nm: nm reads the LTO symbol table of fat LTO objects, which leaves out the calls
# the compiler itself emits (memcmp for a comparison of a variable size).
undefined_of() { readelf -sW "$1" | awk '$7 == "UND" && NF >= 8 {print $8}'; }
for object in "$@"; do
  found=$(undefined_of "$object" | grep -E "$early_exit" || true)
  [ -z "$found" ] || say "$(basename "$object") calls $(echo "$found" | tr '\n' ' ')"
done

# SecretsEqual is defined once, and the verification passes call it.
defined=0
for object in "$@"; do
  n=$(readelf -sW "$object" | awk '$4 == "FUNC" && $7 != "UND" {print $8}' |
    grep -c '^_Z12SecretsEqual' || true)
  defined=$((defined + n))
done
[ "$defined" = 1 ] || say "SecretsEqual is defined $defined times in the objects, expected once"
verify=$(printf '%s\n' "$@" | grep '/verify/verify\.cc\.o$' || true)
if [ -z "$verify" ]; then
  say "no verify.cc object among the objects"
elif ! undefined_of "$verify" | grep -q '^_Z12SecretsEqual'; then
  say "the verification passes do not compare through SecretsEqual"
fi

[ "$fail" -eq 0 ] && echo "check_compare: ok"
exit "$fail"
