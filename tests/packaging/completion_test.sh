#!/usr/bin/env bash
# The bash completion for quorlin, run by bash the way readline calls it,
# against the real manager of the quorlin-session this script runs in.
# Usage: quorlin-session -- bash completion_test.sh COMPLETION_FILE BIN_DIR INSTALL_RULES
set -uo pipefail

completion_file=$1
bin_dir=$2
install_rules=$3
export PATH="$bin_dir:$PATH"
failures=0
checks=0

if [[ -z ${QUORLIN_SERVICE_MANAGER:-} ]]; then
    echo "run this inside quorlin-session" >&2
    exit 2
fi

# shellcheck source=/dev/null
source "$completion_file" || exit 1

# Completes a line the way bash does: the words are those bash makes of the
# line (split at blanks and at the characters of COMP_WORDBREAKS), the cursor
# is at the end. Prints the replies, one per line, sorted.
complete_line() {
    local line=$1
    shift
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _quorlin quorlin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    if ((${#COMPREPLY[@]} > 0)); then
        printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
    fi
}

expect() {
    local what=$1 expected=$2 actual=$3
    checks=$((checks + 1))
    if [[ $actual != "$expected" ]]; then
        failures=$((failures + 1))
        printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$what" "$expected" "$actual"
    fi
}

lines() {
    if (($# > 0)); then
        printf '%s\n' "$@"
    fi
}

# The function is bound to the command.
expect "complete -p names the function" "complete -F _quorlin quorlin" "$(complete -p quorlin)"

# Services of a real manager, registered before any completion runs.
quorlin-echo --daemon alpha alpha.IAlpha >/dev/null || exit 1
quorlin-echo --daemon beta >/dev/null || exit 1
quorlin-echo --daemon media:player >/dev/null || exit 1
quorlin-echo --daemon 'two words' >/dev/null || exit 1

expect "commands" "$(lines call check list)" "$(complete_line 'quorlin ' quorlin '')"
expect "commands by prefix" "$(lines call check)" "$(complete_line 'quorlin c' quorlin c)"
expect "options" "$(lines '-?' -h)" "$(complete_line 'quorlin -' quorlin -)"
expect "commands after an option" "$(lines list)" "$(complete_line 'quorlin -h l' quorlin -h l)"
expect "no options after the command" "" "$(complete_line 'quorlin list -' quorlin list -)"
expect "nothing after list" "" "$(complete_line 'quorlin list ' quorlin list '')"

all_services=$(lines alpha beta media:player 'two\ words')
expect "check: every service" "$all_services" "$(complete_line 'quorlin check ' quorlin check '')"
expect "check: by prefix" "$(lines alpha)" "$(complete_line 'quorlin check al' quorlin check al)"
expect "check: one service only" "" "$(complete_line 'quorlin check alpha ' quorlin check alpha '')"
expect "call: every service" "$all_services" "$(complete_line 'quorlin call ' quorlin call '')"
expect "call: by prefix, after an option" "$(lines beta)" \
    "$(complete_line 'quorlin -h call b' quorlin -h call b)"
# bash splits at ':' and replaces only the piece after it.
expect "a name with a colon" "$(lines player)" \
    "$(complete_line 'quorlin check media:pl' quorlin check media : pl)"
expect "a name with a colon, cursor after it" "$(lines player)" \
    "$(complete_line 'quorlin check media:' quorlin check media :)"
expect "a name with a blank is quoted" "$(lines 'two\ words')" \
    "$(complete_line 'quorlin call tw' quorlin call tw)"

# A service that registers later is offered the next time.
quorlin-echo --daemon alphabet >/dev/null || exit 1
expect "names are read at each completion" "$(lines alpha alphabet)" \
    "$(complete_line 'quorlin call alp' quorlin call alp)"

expect "no completion for CODE" "" "$(complete_line 'quorlin call alpha ' quorlin call alpha '')"
keywords=$(lines i32 intent null s16)
expect "keywords after CODE" "$keywords" \
    "$(complete_line 'quorlin call alpha 7 ' quorlin call alpha 7 '')"
expect "keywords by prefix" "$(lines i32 intent)" \
    "$(complete_line 'quorlin call alpha 7 i' quorlin call alpha 7 i)"
expect "no completion for the value of i32" "" \
    "$(complete_line 'quorlin call alpha 7 i32 ' quorlin call alpha 7 i32 '')"
expect "no completion for the value of s16" "" \
    "$(complete_line 'quorlin call alpha 7 s16 i' quorlin call alpha 7 s16 i)"
expect "keywords after values" "$keywords" \
    "$(complete_line 'quorlin call alpha 7 i32 5 s16 "two words" null ' \
        quorlin call alpha 7 i32 5 s16 '"two words"' null '')"

intent_keys=$(lines action= categories= component= data= launchFlags= type=)
expect "intent keys" "$intent_keys" \
    "$(complete_line 'quorlin call alpha 7 intent ' quorlin call alpha 7 intent '')"
expect "intent keys by prefix" "$(lines categories= component=)" \
    "$(complete_line 'quorlin call alpha 7 intent c' quorlin call alpha 7 intent c)"
expect "intent keys after a value (bash splits at '=')" "$intent_keys" \
    "$(complete_line 'quorlin call alpha 7 intent action=view ' \
        quorlin call alpha 7 intent action = view '')"
expect "intent keys after a value with ':'" "$(lines launchFlags=)" \
    "$(complete_line 'quorlin call alpha 7 intent data=content://x l' \
        quorlin call alpha 7 intent data = content : //x l)"
expect "no completion for an intent value" "" \
    "$(complete_line 'quorlin call alpha 7 intent action=' quorlin call alpha 7 intent action =)"
expect "no completion inside an intent value" "" \
    "$(complete_line 'quorlin call alpha 7 intent action=vi' \
        quorlin call alpha 7 intent action = vi)"
expect "only intent keys after intent, which takes every word" "$(lines launchFlags=)" \
    "$(complete_line 'quorlin call alpha 7 i32 1 intent type=x l' \
        quorlin call alpha 7 i32 1 intent type = x l)"
# With '=' taken out of COMP_WORDBREAKS, bash keeps "action=vi" whole.
expect "no completion inside an intent value (one word)" "" \
    "$(COMP_WORDBREAKS=' ' complete_line 'quorlin call alpha 7 intent action=vi' \
        quorlin call alpha 7 intent action=vi)"

# Without a manager there are no names, and no wait.
started=$SECONDS
expect "no manager: no names" "" \
    "$(QUORLIN_SERVICE_MANAGER=/nonexistent/socket complete_line 'quorlin check ' \
        quorlin check '')"
expect "no manager: commands still complete" "$(lines list)" \
    "$(QUORLIN_SERVICE_MANAGER=/nonexistent/socket complete_line 'quorlin l' quorlin l)"
expect "no manager: no wait" "yes" "$( ((SECONDS - started < 3)) && echo yes)"

# The programs beside the tool: bash calls each function with the words as
# it split them.
complete_program() {
    local function=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    if ((${#COMPREPLY[@]} > 0)); then
        printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
    fi
}

for program in quorlin-servicemanager quorlin-echo quorlin-session quorlin-bridge quorlin-idl \
    quorlin-describe; do
    function=_${program//-/_}
    expect "complete -p $program" "complete -F $function $program" "$(complete -p "$program")"
done
# Every installed program offers exactly the options its --help names:
# the words of the usage text that begin with a dash, "--" included.
help_options() {
    "$1" -h 2>&1 | tr '[]|()' '     ' | tr -s ' \n' '\n\n' |
        grep -E '^(--|-[[:alnum:]?]|--[[:alnum:]][[:alnum:]-]*)$' | LC_ALL=C sort -u
}
# The programs of the install rule that puts executables in place: the
# words from install(TARGETS up to its RUNTIME DESTINATION line.
installed=$(awk '/^install\(TARGETS/ { collecting = 1; targets = "" }
    collecting && /RUNTIME/ { sub(/^ *install\(TARGETS */, "", targets); print targets }
    collecting && /RUNTIME|\)/ { collecting = 0 }
    collecting { targets = targets " " $0 }' "$install_rules")
expect "the installed programs were found" "yes" \
    "$([[ " $installed " == *" quorlin "* && " $installed " == *" quorlin-echo "* ]] && echo yes)"
for program in $installed; do
    function=$(complete -p "$program" 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
    expect "$program: options in --help were found" "yes" \
        "$([[ -n $(help_options "$program") ]] && echo yes)"
    expect "$program: the completion offers the options of --help" \
        "$(help_options "$program")" \
        "$([[ -n $function ]] && complete_program "$function" "$program" -)"
done

expect "manager options" "$(lines --allow --allow-uid --help --idle-timeout --reserve --socket \
    --user-connections --user-descriptors --user-names --user-queued-bytes --version -h)" \
    "$(complete_program _quorlin_servicemanager quorlin-servicemanager -)"
expect "manager: no completion for a user id" "" \
    "$(complete_program _quorlin_servicemanager quorlin-servicemanager --allow-uid '')"
expect "manager: no completion for a number" "" \
    "$(complete_program _quorlin_servicemanager quorlin-servicemanager --idle-timeout '')"
expect "manager: no completion for a pattern" "" \
    "$(complete_program _quorlin_servicemanager quorlin-servicemanager --allow '')"
# The session's folder holds its manager's socket and the file of root's names.
socket_folder=$(dirname "$QUORLIN_SERVICE_MANAGER")
expect "manager: --socket takes a path" "$(lines "$QUORLIN_SERVICE_MANAGER" "$QUORLIN_SERVICE_MANAGER.names")" \
    "$(complete_program _quorlin_servicemanager quorlin-servicemanager --socket "$socket_folder/se")"
expect "echo options by prefix" "$(lines --daemon --delay-ms)" \
    "$(complete_program _quorlin_echo quorlin-echo --d)"
expect "echo: -h among the options" "$(lines -- --daemon --delay-ms --exit-on-call --fail-query \
    --help --threads --version -h)" "$(complete_program _quorlin_echo quorlin-echo -)"
expect "echo: no completion for milliseconds" "" \
    "$(complete_program _quorlin_echo quorlin-echo --delay-ms '')"
expect "echo: no completion for threads" "" \
    "$(complete_program _quorlin_echo quorlin-echo --threads '')"
expect "echo: no options after --" "" \
    "$(complete_program _quorlin_echo quorlin-echo -- -)"
expect "session options" "$(lines -- --help --remote --version -h)" \
    "$(complete_program _quorlin_session quorlin-session -)"
expect "session: no completion for the transport" "" \
    "$(complete_program _quorlin_session quorlin-session --remote '')"
expect "session: only -- after the transport" "$(lines --)" \
    "$(complete_program _quorlin_session quorlin-session --remote "'ssh host'" -)"
expect "session: a command after the transport and --" "$(lines quorlin-echo)" \
    "$(complete_program _quorlin_session quorlin-session --remote "'ssh host'" -- quorlin-ec)"
expect "session: a command from PATH" "$(lines quorlin-echo)" \
    "$(complete_program _quorlin_session quorlin-session quorlin-ec)"
expect "session: a command after --" "$(lines quorlin-session)" \
    "$(complete_program _quorlin_session quorlin-session -- quorlin-sess)"
expect "bridge options" "$(lines --help --listen --socket --stdio --version -h)" \
    "$(complete_program _quorlin_bridge quorlin-bridge -)"
expect "bridge: --listen takes a path" "$(lines "$QUORLIN_SERVICE_MANAGER" "$QUORLIN_SERVICE_MANAGER.names")" \
    "$(complete_program _quorlin_bridge quorlin-bridge --listen "$socket_folder/se")"
expect "idl options" "$(lines -- --help --version -h -o)" \
    "$(complete_program _quorlin_idl quorlin-idl -)"
idl_folder=$(mktemp -d)
mkdir "$idl_folder/gen"
touch "$idl_folder/counter.qidl" "$idl_folder/notes.txt"
expect "idl: interface files and folders" "$(lines "$idl_folder/counter.qidl" "$idl_folder/gen")" \
    "$(complete_program _quorlin_idl quorlin-idl "$idl_folder/")"
expect "idl: -o takes a folder" "$(lines "$idl_folder/gen")" \
    "$(complete_program _quorlin_idl quorlin-idl -o "$idl_folder/")"
rm -r "$idl_folder"

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
