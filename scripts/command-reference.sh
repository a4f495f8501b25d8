#!/usr/bin/env bash
# command-reference.sh [BUILD_DIR]: prints docs/commands.md, the command reference, from the
# built programs' own --help. The manual pages are made from the same output (help2man), and a
# test fails when docs/commands.md differs from it, so the three cannot drift apart.
set -euo pipefail
build=${1:-build/default}
cat <<'TEXT'
# Command reference

What `veskar-host --help-all` and `veskar-ntlm-auth --help` print; the manual pages
`veskar-host(1)` and `veskar-ntlm-auth(1)` are made from the same text. Regenerate this file with
`bash scripts/command-reference.sh > docs/commands.md` after changing an option.

## veskar-host

```
TEXT
"$build/host/veskar-host" --help-all
for action in add passwd set remove list show; do
  echo
  "$build/host/veskar-host" users "$action" --help
done
cat <<'TEXT'
```

## veskar-ntlm-auth

```
TEXT
"$build/host/veskar-ntlm-auth" --help
echo '```'
