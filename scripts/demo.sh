#!/usr/bin/env bash
# Installs what building the method and the host needs (install-deps.sh --demo: the compiler,
# CMake, Ninja, OpenSSL's, nlohmann-json's and CLI11's headers), builds both in build/demo
# without the tests, then runs logins through libveskar.so on the built-in example directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --demo
cmake --preset default -B build/demo -DVESKAR_TESTS=OFF >/dev/null
cmake --build build/demo --target veskar veskar-host >/dev/null
exec build/demo/host/veskar-host demo "$@"
