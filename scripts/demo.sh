#!/usr/bin/env bash
# Builds the method and the host, then runs logins through libveskar.so on the built-in directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target veskar veskar-host >/dev/null
exec build/default/host/veskar-host demo "$@"
