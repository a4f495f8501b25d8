#!/usr/bin/env bash
# check_package.sh DEB...: checks each Debian package as built, without installing it: its file
# list, that every ELF is stripped with its debug symbols in the veskar-dbgsym .ddeb beside it,
# that every ELF's RUNPATH stays inside the package, the shape of libveskar.so, the maintainer
# scripts (check_maintainer_scripts.sh), lintian (no error; every tag it prints), and that the
# extracted tree runs from where it was unpacked (demo, a curl login through serve, --version,
# the manual pages, the systemd unit). .ddeb arguments are taken as the debug packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail=0
say() { echo "package: $*"; fail=1; }

check_one() {
  local deb=$1 root pid="" log
  root=$(mktemp -d)
  log=$root/serve.log
  # Stop serve (by its PID) and remove the tree on every way out of this function.
  trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$root"' RETURN
  echo "package: $deb"

  local arch
  arch=$(dpkg-deb -f "$deb" Architecture)
  dpkg-deb -f "$deb" Depends | grep -q 'libc6' || say "$deb: Depends names no libc6"

  # The file list: every program, library, page and document where it belongs.
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#')
  local want=(/usr/bin/veskar-host /usr/lib/veskar/libveskar.so /usr/lib/veskar/libframework.so
              /usr/lib/veskar/libkry.so /usr/lib/veskar/libdsutil.so
              /usr/lib/systemd/system/veskar-serve.service
              /usr/share/man/man1/veskar-host.1.gz /usr/share/man/man5/veskar-directory.5.gz
              /usr/share/doc/veskar/README.md /usr/share/doc/veskar/README.host.md
              /usr/share/doc/veskar/commands.md /usr/share/doc/veskar/changelog.gz
              /usr/share/doc/veskar/deploy/README.md
              /usr/share/doc/veskar/copyright /usr/share/doc/veskar/examples/users.json
              /usr/share/lintian/overrides/veskar)
  if grep -qx /usr/bin/veskar-ntlm-auth <<<"$listing"; then
    want+=(/usr/share/man/man1/veskar-ntlm-auth.1.gz)
  fi
  if grep -qx /usr/bin/veskar-authd <<<"$listing"; then
    want+=(/usr/share/man/man8/veskar-authd.8.gz)
  fi
  if grep -qx /usr/bin/veskar-authd <<<"$listing"; then
    want+=(/usr/lib/systemd/system/veskar-authd.socket
           /usr/lib/systemd/system/veskar-authd.service /usr/lib/sysusers.d/veskar.conf)
  fi
  for f in "${want[@]}"; do
    grep -qx "$f" <<<"$listing" || say "$deb: $f is missing"
  done
  if grep -E '^/(etc|usr/local|opt|home|root|tmp)/' <<<"$listing"; then
    say "$deb: files outside /usr"
  fi

  dpkg-deb -x "$deb" "$root"

  # Every ELF file is stripped, and the debug package beside it holds its symbols by build ID.
  local version ddeb debug_listing id
  version=$(dpkg-deb -f "$deb" Version)
  ddeb=$(dirname "$deb")/veskar-dbgsym_${version}_${arch}.ddeb
  debug_listing=""
  if [ -f "$ddeb" ]; then
    [ "$(dpkg-deb -f "$ddeb" Depends)" = "veskar (= $version)" ] || say "$ddeb: Depends is not veskar (= $version)"
    debug_listing=$(dpkg-deb -c "$ddeb" | awk '{print $6}')
  else
    say "$deb: no debug package $ddeb beside it"
  fi
  while IFS= read -r f; do
    file -b "$f" | grep -q '^ELF' || continue
    file -b "$f" | grep -q ', stripped' || say "${f#"$root"} is not stripped"
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    grep -qx "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" <<<"$debug_listing" ||
      say "${f#"$root"}: no debug symbols for build ID $id in $ddeb"
  done < <(find "$root/usr" -type f)

  bash "$here/check_maintainer_scripts.sh" "$deb" || say "$deb: the maintainer scripts"

  # lintian: every tag it finds is printed (overridden ones with their reasons); none may be an
  # error.
  if command -v lintian >/dev/null; then
    local lintian_out=$root/lintian.out
    local lintian_args=("$deb")
    [ -f "$ddeb" ] && lintian_args+=("$ddeb")
    if lintian --fail-on error --display-info --show-overrides "${lintian_args[@]}" >"$lintian_out" 2>&1; then
      sed -n '/^[EWIPXO]:/p' "$lintian_out"
    else
      cat "$lintian_out"
      say "$deb: lintian reports errors"
    fi
  else
    say "lintian is not installed (scripts/install-deps.sh installs it)"
  fi

  # Every RUNPATH entry of every ELF file is $ORIGIN-relative and resolves inside the tree.
  local f entry dir resolved
  while IFS= read -r f; do
    file -b "$f" | grep -q '^ELF' || continue
    while IFS= read -r entry; do
      [ -n "$entry" ] || continue
      case "$entry" in
        '$ORIGIN'*) ;;
        *) say "${f#"$root"}: RUNPATH entry $entry is not relative to the file"; continue ;;
      esac
      dir=$(dirname "$f")${entry#'$ORIGIN'}
      resolved=$(realpath -m "$dir")
      case "$resolved/" in
        "$root"/*) ;;
        *) say "${f#"$root"}: RUNPATH entry $entry leaves the package" ;;
      esac
    done < <(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' | tr ':' '\n')
  done < <(find "$root/usr" -type f)

  bash "$here/../binary/check_shape.sh" "$root/usr/lib/veskar/libveskar.so" ||
    say "$deb: libveskar.so has the wrong shape"

  local host=$root/usr/bin/veskar-host
  local programs=("$host")
  [ -x "$root/usr/bin/veskar-ntlm-auth" ] && programs+=("$root/usr/bin/veskar-ntlm-auth")
  for p in "${programs[@]}"; do
    "$p" --version | grep -q "$(dpkg-deb -f "$deb" Version)" || say "$(basename "$p") --version"
  done

  # The demo from the extracted tree: every row as the oracle gives.
  local demo
  demo=$(VESKAR_DIRECTORY= timeout 60 "$host" demo 2>/dev/null | tail -n 1) || true
  if ! grep -Eq '^([0-9]+) logins, \1 as the oracle gives, 0 not$' <<<"$demo"; then
    say "$deb ($arch): demo from the extracted tree: $demo"
  fi

  # A curl login through serve from the extracted tree, on a port the kernel picks.
  if "$host" serve --help >/dev/null 2>&1; then
    cp "$here/users.json" "$root/users.json"
    chmod 600 "$root/users.json"
    VESKAR_DIRECTORY=$root/users.json timeout 60 "$host" serve --bind 127.0.0.1 --port 0 \
      >"$root/serve.out" 2>"$log" &
    pid=$!
    local port="" i
    for i in $(seq 100); do
      port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$root/serve.out")
      [ -n "$port" ] && break
      sleep 0.1
    done
    if [ -z "$port" ]; then
      say "$deb: serve did not start"; cat "$log"
    else
      local right wrong
      right=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 --noproxy '*' --ntlm \
                -u 'Packager:Unpacked-1' "http://127.0.0.1:$port/") || true
      wrong=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 --noproxy '*' --ntlm \
                -u 'Packager:wrong' "http://127.0.0.1:$port/") || true
      [ "$right" = 200 ] || say "$deb: curl login with the right password: HTTP $right"
      [ "$wrong" = 401 ] || say "$deb: curl login with a wrong password: HTTP $wrong"
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  else
    echo "package: $deb ($arch): serve is not built into this package; no curl login"
  fi

  # The manual pages render without a warning, and the unit verifies with its program in the tree.
  local warnings
  for page in "$root"/usr/share/man/man*/*.gz; do
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || say "${page#"$root"} does not render"
    [ -z "$warnings" ] || say "${page#"$root"}: $warnings"
  done
  if command -v systemd-analyze >/dev/null; then
    local unit=$root/veskar-serve.service
    sed "s#/usr/bin/#$root/usr/bin/#g" "$root/usr/lib/systemd/system/veskar-serve.service" >"$unit"
    MANPATH=$root/usr/share/man systemd-analyze verify "$unit" 2>&1 |
      grep 'veskar-serve' && say "systemd-analyze verify found faults in the unit"
    if [ -f "$root/usr/lib/systemd/system/veskar-authd.service" ]; then
      for name in veskar-authd.socket veskar-authd.service; do
        sed "s#/usr/bin/#$root/usr/bin/#g" "$root/usr/lib/systemd/system/$name" >"$root/$name"
      done
      MANPATH=$root/usr/share/man systemd-analyze verify "$root/veskar-authd.socket" \
        "$root/veskar-authd.service" 2>&1 | grep 'veskar-authd' &&
        say "systemd-analyze verify found faults in the veskar-authd units"
    fi
  fi
  return 0
}

[ "$#" -gt 0 ] || { echo "usage: check_package.sh DEB..."; exit 2; }
for deb in "$@"; do
  case "$deb" in
    *.ddeb) ;;  # checked with its package
    *) check_one "$deb" ;;
  esac
done
[ "$fail" -eq 0 ] && echo "package: ok"
exit "$fail"
