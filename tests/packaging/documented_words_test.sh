#!/usr/bin/env bash
# The words the tool reads, as the code spells them, must be the words its
# man page and its bash completion offer: a command, keyword, intent key,
# exit status or socket path added to one and not the others fails here.
# Usage: documented_words_test.sh SOURCE_DIR
set -uo pipefail

source_dir=$1
page=$source_dir/man/quorlin.1
completion=$source_dir/completion/quorlin.bash
failures=0
checks=0

expect() {
    local what=$1 expected=$2 actual=$3
    checks=$((checks + 1))
    if [[ $actual != "$expected" ]]; then
        failures=$((failures + 1))
        printf 'FAIL: %s\n  from the code: %q\n  documented:    %q\n' "$what" "$expected" "$actual"
    fi
}

sorted() { tr ' ' '\n' | grep -v '^$' | LC_ALL=C sort -u | tr '\n' ' '; }

# The words compared with `name "X"` in a source file, e.g. strcmp(keyword, "i32").
compared_words() {
    grep -o "strcmp($2, \"[^\"]*\")" "$source_dir/$1" | sed 's/.*"\(.*\)")/\1/' | sorted
}

# The arguments of one `_quorlin_offer` line of the completion that contains `marker`.
offered_words() {
    grep "_quorlin_offer .*$1" "$completion" | head -1 | sed 's/.*_quorlin_offer //' |
        tr -d "'=" | sorted
}

# A section of the page, from .Sh NAME to the next .Sh.
section() {
    sed -n "/^\.Sh $1\$/,/^\.Sh /p" "$page"
}

commands=$(compared_words src/entry.cpp command)
keywords=$(compared_words src/call_arguments.cpp keyword)
keys=$(compared_words src/call_arguments.cpp key)
expect "the code's commands were found" "yes" "$([[ $commands == *call* ]] && echo yes)"
expect "the code's keywords were found" "yes" "$([[ $keywords == *i32* ]] && echo yes)"

expect "commands the completion offers" "$commands" "$(offered_words 'call check')"
expect "commands in the synopsis" "$commands" \
    "$(section SYNOPSIS | sed -n 's/^\.Cm \([a-z]*\)$/\1/p' | sorted)"
expect "keywords the completion offers" "$keywords" "$(offered_words 'i32')"
expect "keywords the page lists" "$keywords" \
    "$(sed -n '/^\.Ss Arguments$/,/^\.Sh /s/^\.It Cm \([a-z0-9]*\).*/\1/p' "$page" | sorted)"
# "categories" is accepted like any unknown key and offered so that the
# record's full vocabulary completes.
expect "intent keys the completion offers" "$(echo "$keys categories" | sorted)" \
    "$(offered_words 'action=')"
# grep reads the whole section (no -q): were it to stop at the first match,
# sed could be ended by SIGPIPE, and pipefail would take that for no match.
for key in $keys categories; do
    expect "intent key $key on the page" "yes" \
        "$(section DESCRIPTION | grep "^\.Cm $key\( ,\)\?\$" >/dev/null && echo yes)"
done

options=$(grep -o 'getopt(run.argc, run.argv, "+[^"]*")' "$source_dir/src/entry.cpp" |
    sed 's/.*"+\(.*\)")/\1/' | grep -o . | sed 's/^/-/' | sorted)
expect "options the completion offers" "$options" "$(offered_words "-h")"

statuses=$(grep -o 'kExit[A-Za-z]* = [0-9]*' "$source_dir/src/entry.h" | sed 's/.* //' | sorted)
expect "exit statuses on the page" "$statuses" \
    "$(section 'EXIT STATUS' | sed -n 's/^\.It \([0-9]*\)$/\1/p' | sorted)"

# The variables the tool reads: the platform's, and those the tool asks for itself.
variables=$({
    sed -n 's/.*Variable\[\] = "\(.*\)";/\1/p' "$source_dir/platform/wire/unix_socket.h"
    grep -oh 'getenv("[A-Z_]*")' "$source_dir"/src/*.cpp | sed 's/getenv("\(.*\)")/\1/'
} | sorted)
default_path=$(sed -n 's/.*kDefaultServiceManagerPath\[\] = "\(.*\)";/\1/p' \
    "$source_dir/platform/wire/unix_socket.h")
expect "the environment variables on the page" "$variables" \
    "$(section ENVIRONMENT | sed -n 's/^\.It Ev \(.*\)$/\1/p' | sorted)"
for file in man/quorlin.1 man/quorlin-echo.1 man/quorlin-servicemanager.8 man/quorlin-bridge.1; do
    expect "the default socket in $file" "yes" \
        "$(grep -q "^\.Pa $default_path" "$source_dir/$file" && echo yes)"
done
expect "the default socket in the socket unit" "ListenStream=$default_path" \
    "$(grep '^ListenStream=' "$source_dir/systemd/quorlin-servicemanager.socket.in")"

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
