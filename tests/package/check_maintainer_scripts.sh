#!/usr/bin/env bash
# check_maintainer_scripts.sh DEB: runs the package's postinst, prerm and postrm against a scratch
# root (DPKG_ROOT), with systemd's and the account tools' commands replaced by stubs that log
# their calls (systemctl --root runs for real on the scratch root, where it edits links only).
# Checks that a remove stops the socket before the daemon and disables every unit the package
# ships, even one the admin enabled with systemctl; that units it does not ship are left alone;
# that an upgrade restarts only what runs and a first install starts nothing; that a purge
# deletes the daemon's state and a remove keeps it.
set -euo pipefail
deb=$1
fail=0
say() { echo "maintainer scripts: $*"; fail=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/control"
root=$work/root
stubs=$work/stubs
log=$work/calls.log
mkdir -p "$root/usr/lib/systemd/system" "$root/run/systemd/system" "$root/etc/systemd/system" \
  "$root/var/lib/veskar" "$stubs"
real_systemctl=$(command -v systemctl)

# The stubs: each logs its arguments; systemctl --root=... runs for real, on the scratch root only.
for tool in deb-systemd-invoke deb-systemd-helper groupadd; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$stubs/$tool"
done
printf '#!/bin/sh\nexit 2\n' >"$stubs/getent"  # the group does not exist yet
cat >"$stubs/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$log"
case "\$1" in
  --root=$root) exec "$real_systemctl" "\$@" ;;
esac
exit 0
EOF
chmod 755 "$stubs"/*

# The daemon's units as the package will ship them, and serve's unit from the package itself.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/veskar-serve.service \
  >"$root/usr/lib/systemd/system/veskar-serve.service"
printf '[Socket]\nListenStream=/run/veskar/authd.sock\n[Install]\nWantedBy=sockets.target\n' \
  >"$root/usr/lib/systemd/system/veskar-authd.socket"
printf '[Service]\nExecStart=/usr/bin/veskar-authd\n[Install]\nWantedBy=multi-user.target\n' \
  >"$root/usr/lib/systemd/system/veskar-authd.service"

run() {
  : >"$log"
  DPKG_ROOT=$root PATH="$stubs:$PATH" sh "$work/control/$1" "${@:2}" >/dev/null ||
    say "$1 $* exited $?"
}
enabled() { "$real_systemctl" --root="$root" -q is-enabled "$1" 2>/dev/null; }

# A first install makes the group and starts nothing; an upgrade try-restarts the units.
run postinst configure
grep -qx 'groupadd --system veskar' "$log" || say "postinst does not make the veskar group"
grep -q 'deb-systemd-invoke' "$log" && say "a first install starts units: $(cat "$log")"
run postinst configure 0.9.0
for unit in veskar-authd.socket veskar-authd.service veskar-serve.service; do
  grep -qx "deb-systemd-invoke try-restart $unit" "$log" || say "an upgrade does not try-restart $unit"
done

# A remove stops (socket first) and disables every unit, however it was enabled.
for unit in veskar-authd.socket veskar-authd.service veskar-serve.service; do
  "$real_systemctl" --root="$root" -q enable "$unit"
  enabled "$unit" || say "the check could not enable $unit"
done
run prerm remove
stops=$(sed -n 's/^deb-systemd-invoke stop //p' "$log" | tr '\n' ' ')
[ "$stops" = "veskar-authd.socket veskar-authd.service veskar-serve.service " ] ||
  say "prerm remove stops '$stops', not the socket, the daemon and serve in that order"
for unit in veskar-authd.socket veskar-authd.service veskar-serve.service; do
  enabled "$unit" && say "prerm remove leaves $unit enabled"
done

# Units the package does not ship (the daemon's, before it lands) are not touched.
rm "$root/usr/lib/systemd/system/veskar-authd.socket" "$root/usr/lib/systemd/system/veskar-authd.service"
run prerm remove
grep -q 'veskar-authd' "$log" && say "prerm acts on units that are not installed: $(cat "$log")"

# A remove keeps the state; a purge deletes it.
touch "$root/var/lib/veskar/grace.json"
run postrm remove
[ -e "$root/var/lib/veskar/grace.json" ] || say "postrm remove deleted the daemon's state"
run postrm purge
[ -e "$root/var/lib/veskar" ] && say "postrm purge left /var/lib/veskar"

[ "$fail" -eq 0 ] && echo "maintainer scripts: ok"
exit "$fail"
