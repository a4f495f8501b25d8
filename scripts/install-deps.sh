#!/usr/bin/env bash
# install-deps.sh [--demo]: installs the Debian 12 packages that the builds and tests need: the
# native toolchain and libraries, the i386 ones for the 32-bit build, the browsers and the real
# servers the tests start (left disabled and stopped). With --demo only what building and running
# `veskar-host demo` needs. Safe to run again; installs nothing when all is there.
set -euo pipefail
only_demo=false
[ "${1:-}" = --demo ] && only_demo=true

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

# What building libveskar.so and veskar-host and running the demo need.
demo=(build-essential cmake ninja-build libssl-dev nlohmann-json3-dev libcli11-dev)
native=(build-essential cmake ninja-build pkg-config git
        libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
        clang clang-format clang-tidy libclang-rt-14-dev
        gcc-multilib g++-multilib binutils file nlohmann-json3-dev valgrind gss-ntlmssp libkrb5-dev
        libboost-dev python3-requests-ntlm curl wget python3-gssapi dpkg-dev lintian
        libcli11-dev systemd man-db
        openjdk-17-jdk-headless golang-go golang-github-azure-go-ntlmssp-dev)
# The real servers the tests start (veskar-ntlm-auth's, and HAProxy before serve): they must not
# start on install.
servers=(openssl squid dovecot-imapd dovecot-pop3d freeradius freeradius-utils eapoltest haproxy)
# The units those packages ship: disabled after every run, so that none starts at boot.
server_units=(squid.service dovecot.service dovecot.socket freeradius.service haproxy.service)
i386=(libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libc6-dev:i386
      libboost-dev:i386)
# The browser tests: Debian's browsers, and node with npm for puppeteer-core. node and npm count
# as present when the commands exist, so that a node installed from elsewhere (with its own npm)
# is kept; otherwise Debian's nodejs and npm are installed.
native+=(chromium firefox-esr)
command -v node >/dev/null 2>&1 || native+=(nodejs)
command -v npm >/dev/null 2>&1 || native+=(npm)

wanted=("${native[@]}" "${servers[@]}" "${i386[@]}")
$only_demo && wanted=("${demo[@]}")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# disable_servers leaves the servers' units disabled. systemctl edits the links alone when
# systemd is not running (a container, CI), and then hands System V links to update-rc.d.
disable_servers() {
  $only_demo && return 0
  local unit
  for unit in "${server_units[@]}"; do
    if systemctl -q is-enabled "$unit" 2>/dev/null; then
      $SUDO systemctl --no-reload disable "$unit" >/dev/null 2>&1
      if systemctl -q is-enabled "$unit" 2>/dev/null; then
        echo "install-deps: $unit is still enabled" >&2
        return 1
      fi
    fi
  done
}

if [ "${#missing[@]}" -eq 0 ]; then
  disable_servers
  exit 0
fi

if ! $only_demo && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
# Every apt call waits up to 10 minutes for another apt or dpkg to let go of the lock.
apt=(apt-get -o DPkg::Lock::Timeout=600)
$SUDO "${apt[@]}" update -qq
# Daemons are installed, never started: a policy-rc.d that refuses every start, for this run only.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
# The amd64 and i386 libssl-dev must come at one version, so they are installed together.
$SUDO env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
disable_servers
