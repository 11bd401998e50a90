#!/usr/bin/env bash
# What scripts/demo.sh runs inside its private session: starts sample
# services, then lists, checks and calls them, showing each command.
set -uo pipefail

show() {
    printf '\n$ %s\n' "$*"
    "$@"
    local status=$?
    printf '(exit status %d)\n' "$status"
}

echo "Starting sample services (the manager logs each registration on stderr):"
quorlin-echo --daemon alpha alpha.IAlpha >/dev/null
quorlin-echo --daemon beta >/dev/null
quorlin-echo --daemon --fail-query gamma >/dev/null

show quorlin list
show quorlin check alpha
show quorlin check delta
show quorlin call alpha 7 i32 5 s16 hi null
show quorlin call beta 1 intent action=view data=content://x launchFlags=16
show quorlin call gamma 1
show quorlin call alpha
exit 0
