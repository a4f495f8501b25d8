#!/usr/bin/env bash
# check_package.sh DEB...: checks each Debian package as built, without installing it: its file
# list, that every ELF is stripped with its debug symbols in the veskar-dbgsym .ddeb beside it,
# that every ELF's RUNPATH stays inside the package, the shape of libveskar.so, the maintainer
# scripts (check_maintainer_scripts.sh), lintian (no error; every tag it prints), and that the
# extracted tree runs from where it was unpacked (demo, a curl login through serve, --version,
# the manual pages, the systemd unit), and `veskar-host users` on a directory that tree's
# veskar-authd serves. .ddeb arguments are taken as the debug packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail=0
say() { echo "package: $*"; fail=1; }

# login_both USER PASSWORD: prints the HTTP code of a curl login through serve on $port and the
# answer of the tree's veskar-ntlm-auth (squid-2.5-basic) asking veskar-authd on $socket.
login_both() {
  local code answer
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 --noproxy '*' --ntlm \
           -u "$1:$2" "http://127.0.0.1:$port/") || true
  answer=$(printf '%s %s\n' "$1" "$2" | timeout 10 "$root/usr/bin/veskar-ntlm-auth" \
             --socket "$socket" --helper-protocol=squid-2.5-basic 2>/dev/null) || true
  echo "$code ${answer:-none}"
}

# reload ACTION...: runs a users action of check_users that tells veskar-authd by its pid file,
# then waits for the daemon to log its reload.
reload() {
  local before i
  before=$(grep -c 'reloaded the directory' "$root/authd.log") || true
  "$host" users "$@" --directory "$file" --pid-file "$pid_file" >/dev/null ||
    say "$deb: users $1 failed"
  for i in $(seq 50); do
    [ "$(grep -c 'reloaded the directory' "$root/authd.log")" -gt "$before" ] && return
    sleep 0.1
  done
  say "$deb: veskar-authd did not reload after users $1"; cat "$root/authd.log"
}

# check_users DEB ROOT SOCKET PORT TIMEOUT_PID: `veskar-host users` from the tree on the scratch
# directory that veskar-authd (the child of TIMEOUT_PID) serves: an added user logs in through
# serve and through the helper once the daemon has re-read the file, a removed one is refused,
# and a write the kernel refuses leaves the file byte for byte as it was.
check_users() {
  local deb=$1 root=$2 socket=$3 port=$4 daemon got
  local host=$root/usr/bin/veskar-host file=$root/users.json pid_file=$root/authd.pid
  daemon=$(cat "/proc/$5/task/$5/children" 2>/dev/null) || true
  daemon=${daemon%% *}
  [ -n "$daemon" ] || { say "$deb: no veskar-authd process under timeout $5"; return; }
  echo "$daemon" >"$pid_file"
  got=$(login_both Newcomer 'Added-2')
  [ "$got" = "401 ERR" ] || say "$deb: a user not yet added: $got, not 401 ERR"
  reload add Newcomer --password-stdin <<<'Added-2'
  [ "$(stat -c %a "$file")" = 600 ] || say "$deb: users add changed the file's mode"
  got=$(login_both Newcomer 'Added-2')
  [ "$got" = "200 OK" ] || say "$deb: a user just added: $got, not 200 OK"
  got=$(login_both Newcomer 'wrong')
  [ "$got" = "401 ERR" ] || say "$deb: a user just added, a wrong password: $got, not 401 ERR"

  # No file may grow (SIGXFSZ ignored, so the write fails with EFBIG): the add is refused.
  local before=$root/users.before
  cp -p "$file" "$before"
  got=$( (trap '' XFSZ; ulimit -f 0
          "$host" users add Refused --password-stdin --directory "$file" --no-reload \
            <<<'Refused-3' 2>&1) ) && say "$deb: users add succeeded with no room to write"
  grep -q 'cannot write the new directory' <<<"$got" ||
    say "$deb: users add with no room to write says: $got"
  cmp -s "$before" "$file" || say "$deb: a failed users add changed the file"

  reload remove Newcomer
  got=$(login_both Newcomer 'Added-2')
  [ "$got" = "401 ERR" ] || say "$deb: a user just removed: $got, not 401 ERR"
  got=$(login_both Packager 'Unpacked-1')
  [ "$got" = "200 OK" ] || say "$deb: the user left after a remove: $got, not 200 OK"
}

check_one() {
  local deb=$1 root pid="" authd_pid="" log
  root=$(mktemp -d)
  log=$root/serve.log
  # Stop serve and veskar-authd (by their PIDs) and remove the tree on every way out of this
  # function.
  trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$authd_pid" ] && kill "$authd_pid" \
    2>/dev/null; rm -rf "$root"' RETURN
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
              /usr/share/doc/veskar/deploy/README.md /usr/share/doc/veskar/deploy/squid.md
              /usr/share/doc/veskar/deploy/dovecot.md /usr/share/doc/veskar/deploy/freeradius.md
              /usr/share/doc/veskar/deploy/serve.md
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

  # A curl login through serve from the extracted tree, on a port the kernel picks, asking the
  # tree's veskar-authd on a scratch socket (serve reads no directory).
  if "$host" serve --help >/dev/null 2>&1 && [ -x "$root/usr/bin/veskar-authd" ]; then
    cp "$here/users.json" "$root/users.json"
    chmod 600 "$root/users.json"
    local socket=$root/authd.sock i
    timeout 60 "$root/usr/bin/veskar-authd" --foreground --socket "$socket" \
      --directory "$root/users.json" --state-dir "$root/authd-state" --group "$(id -gn)" \
      >"$root/authd.log" 2>&1 &
    authd_pid=$!
    for i in $(seq 100); do
      [ -S "$socket" ] && break
      sleep 0.1
    done
    [ -S "$socket" ] || { say "$deb: veskar-authd did not start"; cat "$root/authd.log"; }
    timeout 60 "$host" serve --bind 127.0.0.1 --port 0 --socket "$socket" \
      >"$root/serve.out" 2>"$log" &
    pid=$!
    local port=""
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
      check_users "$deb" "$root" "$socket" "$port" "$authd_pid"
    fi
    kill "$pid" "$authd_pid" 2>/dev/null || true
    wait "$pid" "$authd_pid" 2>/dev/null || true
    pid="" authd_pid=""
  else
    echo "package: $deb ($arch): serve or veskar-authd is not built into this package; no curl login"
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
