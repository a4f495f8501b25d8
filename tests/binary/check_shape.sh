#!/usr/bin/env bash
# check_shape.sh LIBRARY [SANITIZERS]: fails unless LIBRARY exports only veskar at
# VESKAR_VERSION_1.0.0, needs only libc, and leaves the platform's functions undefined.
set -euo pipefail
lib=$1
sanitizers=${2:-}
fail=0
say() { echo "binary_shape: $*"; fail=1; }

defined=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $7 != "ABS" && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' | sort -u)
if [ "$defined" != "veskar@@VESKAR_VERSION_1.0.0" ]; then
  if [ -z "$sanitizers" ] || ! grep -qx 'veskar@@VESKAR_VERSION_1.0.0' <<<"$defined"; then
    say "exported symbols are not exactly veskar@@VESKAR_VERSION_1.0.0:"; echo "$defined"
  fi
fi

undefined_versioned=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" && $8 != "" {print $8}' | sort -u)
undefined=$(sed 's/@.*//' <<<"$undefined_versioned" | sort -u)
for f in LGN_Begin LGN_Read LGN_Write LGN_End LGN_GetPassword LGN_TraceEnabled LGN_TraceEx; do
  grep -qx "$f" <<<"$undefined" || say "$f is not undefined"
done

if [ -z "$sanitizers" ]; then
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if [ "$needed" != "libc.so.6" ]; then
    say "NEEDED is not libc.so.6 alone:"; echo "$needed"
  fi
  # Undefined symbols may come only from the platform, OpenSSL (unversioned: the library is not
  # linked against it) and libc (bound to a GLIBC_ version at link time).
  for s in $undefined_versioned; do
    case "$s" in
      LGN_*|KRY_*|DSunilen|MD5_*|_ITM_*|__gmon_start__|*@GLIBC_*) continue ;;
    esac
    say "undefined symbol $s is neither the platform's, OpenSSL's nor libc's"
  done
fi

[ "$fail" -eq 0 ] && echo "binary_shape: ok"
exit "$fail"
