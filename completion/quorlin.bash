# bash completion for quorlin: options, commands, registered service names,
# call argument keywords and intent keys; and for the programs beside it,
# quorlin-servicemanager, quorlin-echo, quorlin-session, quorlin-bridge,
# quorlin-idl and quorlin-describe, their options (for quorlin-session the
# command it runs, for quorlin-idl its interface files, for
# quorlin-describe the service names). Installed under each of the
# names, so that bash-completion loads it for whichever comes first.

# Rebuilds the words up to the cursor as the tool will see them. bash splits
# words at the characters of COMP_WORDBREAKS too ("action=view" arrives as
# "action" "=" "view", "media:player" as "media" ":" "player"); pieces with
# no blank between them in the line are one word. Sets _quorlin_words,
# _quorlin_cword and _quorlin_head, the part of the current word that bash
# will not replace.
_quorlin_split_words() {
    local line=${COMP_LINE:0:COMP_POINT}
    local position=0 index word rest spaces
    _quorlin_words=()
    for ((index = 0; index <= COMP_CWORD; index++)); do
        word=${COMP_WORDS[index]}
        rest=${line:position}
        spaces=${rest%%[![:space:]]*}
        position=$((position + ${#spaces}))
        if ((index > 0 && ${#spaces} == 0)); then
            _quorlin_words[-1]+=$word
        else
            _quorlin_words+=("$word")
        fi
        position=$((position + ${#word}))
    done
    _quorlin_cword=$((${#_quorlin_words[@]} - 1))
    local current=${_quorlin_words[_quorlin_cword]}
    local piece=${COMP_WORDS[COMP_CWORD]}
    # When the cursor sits just after a break character, bash completes an
    # empty piece after it, not the break character itself.
    if [[ -n $piece && $COMP_WORDBREAKS == *"$piece"* && $current == *"$piece" ]]; then
        piece=""
    fi
    _quorlin_head=${current%"$piece"}
}

# Adds each candidate that starts with the current word to COMPREPLY, less
# the head that bash keeps.
_quorlin_offer() {
    local current=${_quorlin_words[_quorlin_cword]} candidate
    for candidate in "$@"; do
        if [[ $candidate == "$current"* ]]; then
            COMPREPLY+=("${candidate#"$_quorlin_head"}")
        fi
    done
}

# The registered names, from `quorlin list` ("I<tab>NAME: [INTERFACE]"),
# with the same manager the tool would use. Each service's answer is bounded
# by QUORLIN_TIMEOUT, so a hung service costs its own entry and not the
# rest; the outer timeout only guards against a manager that does not
# answer at all, which would hang the shell.
_quorlin_offer_services() {
    local program=$1 line name
    local -a names=()
    while IFS= read -r line; do
        [[ $line == *$'\t'* ]] || continue
        name=${line#*$'\t'}
        names+=("${name%: \[*}")
    done < <(QUORLIN_TIMEOUT=0.5 timeout 5 "$program" list 2>/dev/null)
    local count=${#COMPREPLY[@]} index
    _quorlin_offer "${names[@]}"
    for ((index = count; index < ${#COMPREPLY[@]}; index++)); do
        COMPREPLY[index]=$(printf '%q' "${COMPREPLY[index]}")
    done
}

_quorlin() {
    COMPREPLY=()
    local program=${1:-quorlin}
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
    _quorlin_split_words
    local -a words=("${_quorlin_words[@]}")
    local cword=$_quorlin_cword
    local current=${words[cword]}

    # Options come only before the command word.
    local command_at=1
    while ((command_at < cword)) && [[ ${words[command_at]} == -* ]]; do
        ((command_at++))
    done
    if ((cword == command_at)); then
        if [[ $current == -* ]]; then
            _quorlin_offer -h '-?'
        else
            _quorlin_offer call check list
        fi
        return 0
    fi

    local command=${words[command_at]}
    local argument=$((cword - command_at))
    case $command in
        check)
            ((argument == 1)) && _quorlin_offer_services "$program"
            ;;
        call)
            if ((argument == 1)); then
                _quorlin_offer_services "$program"
            elif ((argument >= 3)); then
                _quorlin_call_argument $((command_at + 3))
            fi
            ;;
    esac
    return 0
}

# Completes the call arguments, which start at word `first`: a keyword,
# nothing for the value an i32 or s16 takes, and intent keys after intent,
# which takes every word after it.
_quorlin_call_argument() {
    local index=$1 keyword
    while ((index < _quorlin_cword)); do
        keyword=${_quorlin_words[index]}
        case $keyword in
            i32 | s16) index=$((index + 2)) ;;
            intent)
                local current=${_quorlin_words[_quorlin_cword]}
                # A value is free text.
                [[ $current == *=* ]] && return 0
                _quorlin_offer action= data= type= launchFlags= component= categories=
                compopt -o nospace 2>/dev/null
                return 0
                ;;
            *) index=$((index + 1)) ;;
        esac
    done
    ((index == _quorlin_cword)) && _quorlin_offer i32 s16 null intent
}

complete -F _quorlin quorlin

# Sets COMPREPLY to the words among "$@" that start with the current word.
_quorlin_offer_words() {
    local current=${COMP_WORDS[COMP_CWORD]}
    mapfile -t COMPREPLY < <(compgen -W "$*" -- "$current")
}

# Whether "--" comes before the current word: options end there.
_quorlin_options_ended() {
    local index
    for ((index = 1; index < COMP_CWORD; index++)); do
        [[ ${COMP_WORDS[index]} == -- ]] && return 0
    done
    return 1
}

_quorlin_servicemanager() {
    COMPREPLY=()
    local current=${COMP_WORDS[COMP_CWORD]}
    case ${COMP_WORDS[COMP_CWORD - 1]} in
        --socket)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$current")
            return 0
            ;;
        # A user id, a pattern or a number: nothing to offer.
        --allow-uid | --allow | --reserve | --user-connections | --user-descriptors | \
            --user-queued-bytes | --user-names | --idle-timeout)
            return 0
            ;;
    esac
    [[ $current == -* ]] && _quorlin_offer_words --socket --allow-uid --allow --reserve \
        --user-connections --user-descriptors --user-queued-bytes --user-names --idle-timeout \
        -h --help --version
    return 0
}

# NAME and INTERFACE are free text: only the options complete.
_quorlin_echo() {
    COMPREPLY=()
    local current=${COMP_WORDS[COMP_CWORD]}
    case ${COMP_WORDS[COMP_CWORD - 1]} in
        --delay-ms | --threads) return 0 ;;
    esac
    if [[ $current == -* ]] && ! _quorlin_options_ended; then
        _quorlin_offer_words --daemon --fail-query --exit-on-call --delay-ms --threads -h \
            --help --version --
    fi
    return 0
}

# The options come first (--remote and its transport only as the first
# two words); then a command, completed with its own completion where
# bash-completion can hand over to it, else with file names.
_quorlin_session() {
    COMPREPLY=()
    local current=${COMP_WORDS[COMP_CWORD]}
    local options_at=1
    if ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[1]} == --remote ]]; then
        # The transport is a command line of its own, quoted as one word:
        # nothing can tell what it should be.
        ((COMP_CWORD == 2)) && return 0
        options_at=3
    fi
    local command_at=$options_at
    ((COMP_CWORD > options_at)) && [[ ${COMP_WORDS[options_at]} == -- ]] && ((command_at++))
    if ((COMP_CWORD == options_at)) && [[ $current == -* ]]; then
        if ((options_at == 1)); then
            _quorlin_offer_words -h --help --version --remote --
        else
            _quorlin_offer_words --
        fi
    elif ((COMP_CWORD == command_at)); then
        mapfile -t COMPREPLY < <(compgen -c -- "$current" | LC_ALL=C sort -u)
    elif declare -F _command_offset >/dev/null; then
        _command_offset "$command_at"
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
    fi
    return 0
}

# --socket and --listen take the path of a socket.
_quorlin_bridge() {
    COMPREPLY=()
    local current=${COMP_WORDS[COMP_CWORD]}
    case ${COMP_WORDS[COMP_CWORD - 1]} in
        --socket | --listen)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$current")
            return 0
            ;;
    esac
    [[ $current == -* ]] && _quorlin_offer_words --stdio --socket --listen -h --help --version
    return 0
}

# -o takes a folder; the other words are interface files.
_quorlin_idl() {
    COMPREPLY=()
    local current=${COMP_WORDS[COMP_CWORD]}
    if [[ ${COMP_WORDS[COMP_CWORD - 1]} == -o ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$current")
        return 0
    fi
    if [[ $current == -* ]] && ! _quorlin_options_ended; then
        _quorlin_offer_words -o -h --help --version --
        return 0
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$current"; compgen -f -X '!*.qidl' -- "$current")
    return 0
}

# SERVICE is a registered name, listed by the quorlin beside the program.
_quorlin_describe() {
    COMPREPLY=()
    local program=${1:-quorlin-describe}
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
    _quorlin_split_words
    local current=${_quorlin_words[_quorlin_cword]}
    local name_at=1
    [[ ${_quorlin_words[1]} == -- ]] && name_at=2
    ((_quorlin_cword == name_at)) || return 0
    if [[ $current == -* ]] && ((name_at == 1)); then
        _quorlin_offer -h --help --version --
    else
        _quorlin_offer_services "${program%-describe}"
    fi
    return 0
}

complete -F _quorlin_servicemanager quorlin-servicemanager
complete -F _quorlin_echo quorlin-echo
complete -F _quorlin_session quorlin-session
complete -F _quorlin_bridge quorlin-bridge
complete -F _quorlin_idl quorlin-idl
complete -F _quorlin_describe quorlin-describe
