#!/usr/bin/env bash
# Installs the Debian 12 packages that the builds and tests need: the native toolchain and
# libraries, and the i386 ones for the 32-bit build. Safe to run again; a no-op when all is there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

native=(build-essential cmake ninja-build pkg-config git
        libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
        clang clang-format clang-tidy libclang-rt-14-dev
        gcc-multilib g++-multilib binutils file nlohmann-json3-dev valgrind gss-ntlmssp libkrb5-dev
        libboost-dev python3-requests-ntlm curl wget python3-gssapi help2man dpkg-dev
        libcli11-dev systemd man-db
        openjdk-17-jdk-headless golang-go golang-github-azure-go-ntlmssp-dev)
# The real servers veskar-ntlm-auth's tests start: they must not start on install.
servers=(openssl squid dovecot-imapd dovecot-pop3d freeradius freeradius-utils eapoltest)
i386=(libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libc6-dev:i386
      libboost-dev:i386)
# The browser tests: Debian's browsers, and node with npm for puppeteer-core. node and npm count
# as present when the commands exist, so that a node installed from elsewhere (with its own npm)
# is kept; otherwise Debian's nodejs and npm are installed.
native+=(chromium firefox-esr)
command -v node >/dev/null 2>&1 || native+=(nodejs)
command -v npm >/dev/null 2>&1 || native+=(npm)

missing=()
for p in "${native[@]}" "${servers[@]}" "${i386[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
# Daemons are installed, never started: a policy-rc.d that refuses every start, for this run only.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
# The amd64 and i386 libssl-dev must come at one version, so they are installed together.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
