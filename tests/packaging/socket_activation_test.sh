#!/usr/bin/env bash
# The manager started by systemd's own socket activation tool: it must take
# the socket handed over with LISTEN_FDS, and services and the tool must
# work through it.
# Usage: socket_activation_test.sh BIN_DIR
set -uo pipefail

bin_dir=$1
activate=$(command -v systemd-socket-activate)
if [[ -z $activate ]]; then
    echo "systemd-socket-activate is not installed (Debian package systemd)"
    # CI must run this test, not skip it.
    [[ -n ${CI:-} ]] && exit 1
    exit 77
fi

folder=$(mktemp -d "${TMPDIR:-/tmp}/quorlin-activation.XXXXXX") || exit 1
socket=$folder/servicemanager.sock
activator=
services=()
cleanup() {
    for pid in "${services[@]}"; do
        kill "$pid" 2>/dev/null
    done
    [[ -n $activator ]] && kill "$activator" 2>/dev/null && wait "$activator" 2>/dev/null
    rm -rf "$folder"
}
trap cleanup EXIT

failures=0
checks=0
expect() {
    local what=$1 expected=$2 actual=$3
    checks=$((checks + 1))
    if [[ $actual != "$expected" ]]; then
        failures=$((failures + 1))
        printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$what" "$expected" "$actual"
    fi
}

# Waits up to five seconds for a condition.
eventually() {
    local tries
    for ((tries = 0; tries < 100; tries++)); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# The activator listens and execs the manager in its own process at the
# first connection, with the socket as descriptor 3. The manager is given no
# --socket: were it to ignore the passed socket, it would find the path taken.
QUORLIN_SERVICE_MANAGER=$socket "$activate" -l "$socket" \
    "$bin_dir/quorlin-servicemanager" 2>"$folder/manager.log" &
activator=$!
if ! eventually test -S "$socket"; then
    echo "FAIL: systemd-socket-activate did not listen at $socket"
    cat "$folder/manager.log"
    exit 1
fi

export QUORLIN_SERVICE_MANAGER=$socket
run() {
    timeout 10 "$@" 2>&1
    echo "exit $?"
}

pid=$(timeout 10 "$bin_dir/quorlin-echo" --daemon alpha alpha.IAlpha) && services+=("$pid")
expect "a service registers" "yes" "$([[ $pid =~ ^[0-9]+$ ]] && echo yes)"
manager_is_activated() {
    [[ $(readlink "/proc/$activator/exe") == "$bin_dir/quorlin-servicemanager" ]]
}
expect "the activator's process became the manager" "yes" \
    "$(eventually manager_is_activated && echo yes)"
pid=$(timeout 10 "$bin_dir/quorlin-echo" --daemon beta) && services+=("$pid")

expect "list through the activated manager" \
    "$(printf 'Found 2 services:\n0\talpha: [alpha.IAlpha]\n1\tbeta: [quorlin.IEcho]\nexit 0')" \
    "$(run "$bin_dir/quorlin" list)"
expect "call through the activated manager" \
    "$(printf 'Result: Parcel(i32 7, token "alpha.IAlpha", i32 5, s16 "hi")\nexit 0')" \
    "$(run "$bin_dir/quorlin" call alpha 7 i32 5 s16 hi)"
expect "check through the activated manager" "$(printf 'Service gamma: not found\nexit 0')" \
    "$(run "$bin_dir/quorlin" check gamma)"
expect "the manager logged the registrations" "yes" \
    "$(grep -q 'registered "beta"' "$folder/manager.log" && echo yes)"

# A manager that took the passed socket leaves the file to whoever made it.
kill "$activator"
wait "$activator"
status=$?
activator=
expect "the manager ends cleanly on SIGTERM" "0" "$status"
expect "the socket file stays" "yes" "$([[ -S $socket ]] && echo yes)"
# Ended means gone or a zombie: the daemon is not this script's child.
service_ended() {
    local stat
    stat=$(cat "/proc/${services[0]}/stat" 2>/dev/null) || return 0
    [[ ${stat##*) } == Z* ]]
}
expect "services outlive their manager" "no" "$(service_ended && echo yes || echo no)"

# The next activated manager at the same path gets every name back.
rm -f "$socket"
QUORLIN_SERVICE_MANAGER=$socket "$activate" -l "$socket" \
    "$bin_dir/quorlin-servicemanager" 2>>"$folder/manager.log" &
activator=$!
eventually test -S "$socket"
both_back() {
    [[ $(timeout 10 "$bin_dir/quorlin" list 2>&1) == \
        "$(printf 'Found 2 services:\n0\talpha: [alpha.IAlpha]\n1\tbeta: [quorlin.IEcho]')" ]]
}
expect "services register again with the next manager" "yes" \
    "$(eventually both_back && echo yes)"


# Two sockets are one too many: the manager says so and ends, at once.
two=$folder/two.sock
timeout 20 "$activate" -l "$two" -l "$folder/other.sock" "$bin_dir/quorlin-servicemanager" \
    2>"$folder/two.log" &
two_activator=$!
eventually test -S "$two"
QUORLIN_SERVICE_MANAGER=$two timeout 10 "$bin_dir/quorlin" list >/dev/null 2>&1
wait "$two_activator"
expect "a manager passed two sockets exits with status 1" "1" "$?"
expect "and says why" "yes" \
    "$(grep -q 'expected one passed socket, LISTEN_FDS is 2' "$folder/two.log" && echo yes)"

# Variables meant for another process are not for the manager: it makes
# its own socket at --socket.
own=$folder/own.sock
# --foreground: the kill below must reach the manager once. timeout would
# also signal its whole group, and a second signal landing while a sanitizer
# build checks for leaks at exit (with the process stopped under ptrace)
# stalls that check.
LISTEN_FDS=1 LISTEN_PID=1 timeout --foreground 20 "$bin_dir/quorlin-servicemanager" --socket "$own" \
    2>/dev/null 3</dev/null &
own_manager=$!
eventually test -S "$own"
expect "LISTEN_PID of another process: the manager listens at --socket" \
    "$(printf 'Found 0 services:\nexit 0')" \
    "$(QUORLIN_SERVICE_MANAGER=$own run "$bin_dir/quorlin" list)"
kill "$own_manager"
wait "$own_manager"
expect "and ends cleanly" "0" "$?"
expect "and removes the socket it made" "no" "$([[ -e $own ]] && echo yes || echo no)"

if ((failures > 0)); then
    echo "manager log:"
    cat "$folder/manager.log"
fi
echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
