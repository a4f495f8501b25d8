#!/usr/bin/env bash
# command-reference.sh [BUILD_DIR]: prints docs/commands.md, the command reference, from the
# built programs' own --help. A test fails when docs/commands.md differs from it, and another
# when a manual page in docs/man lacks an option it lists (host/tests/check_docs.py).
set -euo pipefail
build=${1:-build/default}
cat <<'TEXT'
# Command reference

What `veskar-host --help-all`, `veskar-ntlm-auth --help` and `veskar-authd --help` print. The
manual pages `veskar-host(1)`, `veskar-ntlm-auth(1)` and `veskar-authd(8)` (in `docs/man/`)
explain every option for admins.
After changing an option, regenerate this file with
`bash scripts/command-reference.sh > docs/commands.md` and describe the option in the page:
the tests `host.command_reference` and `host.man_pages` fail until both are done.

## veskar-host

```
TEXT
"$build/host/veskar-host" --help-all
cat <<'TEXT'
```

## veskar-ntlm-auth

```
TEXT
"$build/host/veskar-ntlm-auth" --help
echo '```'
if [ -x "$build/host/veskar-authd" ]; then
  cat <<'TEXT'

## veskar-authd

```
TEXT
  "$build/host/veskar-authd" --help
  echo '```'
fi
