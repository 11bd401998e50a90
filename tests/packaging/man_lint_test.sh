#!/usr/bin/env bash
# The man pages must pass both formatters' checks without a single message.
# Usage: man_lint_test.sh PAGE...
set -uo pipefail

failures=0
checks=0
check() {
    local what=$1
    checks=$((checks + 1))
    shift
    local messages
    messages=$("$@" 2>&1 >/dev/null)
    local status=$?
    if ((status != 0)) || [[ -n $messages ]]; then
        failures=$((failures + 1))
        printf 'FAIL: %s (exit %d)\n%s\n' "$what" "$status" "$messages"
    fi
}

if ! command -v groff >/dev/null; then
    echo "groff is not installed (Debian package groff-base)"
    [[ -n ${CI:-} ]] && exit 1
    exit 77
fi
for page in "$@"; do
    check "groff -ww $page" groff -ww -z -mandoc "$page"
done

# mandoc's checks are stricter. Its style notes about cross-references need
# the pages installed and indexed, which .ci/package.sh does.
if command -v mandoc >/dev/null; then
    check "mandoc -T lint $*" mandoc -T lint -W warning "$@"
elif [[ -n ${CI:-} ]]; then
    echo "FAIL: mandoc is not installed (Debian package mandoc)"
    failures=$((failures + 1))
else
    echo "mandoc is not installed: only groff checked the pages"
fi

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
