#!/usr/bin/env bash
# check-layers.sh: fails when an include runs against the floor plan of docs/design.md ("Which
# folder may include which"): platform/ or host/ including src/, a host/ folder including one
# above it, or serve's HTTP server including the NTLM front end or the acceptor.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
fail() {
  echo "layers: $1" >&2
  status=1
}

# The quoted includes of the tracked C and C++ files under $1, as "file:included".
includes() {
  git ls-files "$1" | grep -E '\.(c|cc|h)$' | while read -r file; do
    sed -nE 's/^#include "([^"]+)".*/\1/p' "$file" | sed "s|^|$file:|"
  done
}

# src/'s folders, as the method's headers are included ("common/secret.h").
mapfile -t src_folders < <(find src -mindepth 1 -maxdepth 1 -type d -printf '%f\n')
src_pattern="^($(IFS='|'; echo "${src_folders[*]}"))/"

while IFS=: read -r file included; do
  [[ $included =~ $src_pattern ]] && fail "$file includes $included of src/"
done < <(includes platform; includes host; includes base)

# host/: each folder includes only itself and the folders below it.
declare -A allowed=(
  [base]="base"
  [acceptor]="base acceptor"
  [serve]="base acceptor serve"
  [ntlm-auth]="base acceptor ntlm-auth"
  [cli]="base acceptor serve cli"
)
while IFS=: read -r file included; do
  folder=${file#host/}
  folder=${folder%%/*}
  [[ -n ${allowed[$folder]:-} ]] || continue
  target=${included%%/*}
  [[ $included == */* && -n ${allowed[$target]:-} ]] || continue
  [[ " ${allowed[$folder]} " == *" $target "* ]] || fail "$file includes $included: host/$target is not below host/$folder"
done < <(includes host)

# serve's HTTP server knows nothing of NTLM: it includes only its own files and host/base/.
while IFS=: read -r file included; do
  case $included in
    serve/server.h | serve/request_reader.h | serve/exchange.h | serve/tls.h | base/*) ;;
    */*) fail "$file includes $included: the HTTP server is below the NTLM front end" ;;
  esac
done < <(for f in host/serve/server.* host/serve/request_reader.* host/serve/exchange.h \
                  host/serve/tls.*; do
           sed -nE 's/^#include "([^"]+)".*/\1/p' "$f" | sed "s|^|$f:|"
         done)

[[ $status == 0 ]] && echo "layers: ok"
exit $status
