#!/usr/bin/env bash
# run.sh HOST BROWSER WORKDIR [tls]: the browser test of one browser (chromium | firefox); with
# tls, over HTTPS with channel binding, straight and through a TLS-terminating relay.
# Skips (exit 77) when node or the browser is not installed. Installs puppeteer-core, pinned by
# package-lock.json, into WORKDIR/node_modules once (npm ci from the npm registry, no install
# scripts, no browser download); concurrent runs wait for each other's install.
set -euo pipefail
host=$1 browser=$2 work=$3 mode=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "skipped: $*"; exit 77; }
command -v node >/dev/null || skip "node is not installed (Debian: nodejs)"
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)' ||
  skip "node $(node --version) is older than 18"
case $browser in
  chromium) [ -x /usr/lib/chromium/chromium ] || [ -x /usr/bin/chromium ] ||
              skip "chromium is not installed" ;;
  firefox) [ -x /usr/lib/firefox-esr/firefox-esr ] || [ -x /usr/bin/firefox-esr ] ||
             skip "firefox-esr is not installed" ;;
  *) echo "unknown browser '$browser'" >&2; exit 2 ;;
esac

mkdir -p "$work"
(
  flock -w 300 9
  if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
     [ ! -f "$work/node_modules/puppeteer-core/package.json" ]; then
    command -v npm >/dev/null || { echo "npm is not installed (Debian: npm)" >&2; exit 1; }
    cp "$here/package.json" "$here/package-lock.json" "$work/"
    (cd "$work" && PUPPETEER_SKIP_DOWNLOAD=1 timeout 240 \
       npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
) 9>"$work/.install.lock"

export PUPPETEER_SKIP_DOWNLOAD=1
exec node "$here/browser_test.mjs" "$host" "$browser" "$work" $mode
