#!/usr/bin/env bash
# The hostile-user attacks of tests/e2e/attack_e2e_test.cpp at their full
# scale, with figures: the attacked process's descriptors and memory before,
# during and after the attack, and how long root's `quorlin list` takes
# meanwhile. Not part of CI; needs root, setpriv and prlimit, and a build.
# Usage: bench/attacks.sh [BUILD_DIR]   (default: build)
set -uo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build}")/bin
[[ -x $bin/quorlin-test-attacker ]] || bin=$(realpath "${1:-build}")
attacker_uid=65534
manager_uid=65533
work=$(mktemp -d /tmp/quorlin-attacks.XXXXXX)
chmod 755 "$work"
pids=()
trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$work"' EXIT

as_user() { setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
list_ms() {
    local start end
    start=$(date +%s%N)
    "$bin/quorlin" list >/dev/null 2>&1
    local status=$?
    end=$(date +%s%N)
    echo "$(((end - start) / 1000000)) ms (status $status)"
}
wait_for() { for _ in $(seq 500); do eval "$1" && return 0; sleep 0.02; done; return 1; }

# start_manager NOFILE OWN_USER ARGS...: a manager in a fresh folder.
start_manager() {
    local nofile=$1 own=$2
    shift 2
    local dir=$work/run.$RANDOM
    mkdir -m 755 "$dir"
    local prefix=(prlimit --nofile="$nofile:$nofile")
    unset QUORLIN_SERVICE_MANAGER_UID
    if [[ $own == yes ]]; then
        chown "$manager_uid:$manager_uid" "$dir"
        prefix+=(setpriv --reuid="$manager_uid" --regid="$manager_uid" --clear-groups)
        export QUORLIN_SERVICE_MANAGER_UID=$manager_uid
    fi
    export QUORLIN_SERVICE_MANAGER=$dir/manager.sock
    manager_log=$dir/manager.log
    "${prefix[@]}" "$bin/quorlin-servicemanager" "$@" 2>"$manager_log" &
    manager=$!
    disown "$manager"
    pids+=("$manager")
    wait_for "[[ -S $QUORLIN_SERVICE_MANAGER ]]"
}

start_echo() {
    local pid
    pid=$("$@" "$bin/quorlin-echo" --daemon alpha)
    pids+=("$pid")
    echo "$pid"
}

# attack TARGET_PID WHAT ATTACKER_ARGS...: runs the attacker as uid 65534
# and prints one line of figures.
attack() {
    local target=$1 what=$2
    shift 2
    local log=$work/attacker.$RANDOM.log
    sleep 0.6
    local fd0 rss0
    fd0=$(fds "$target")
    rss0=$(rss "$target")
    prlimit --nofile=20000:20000 setpriv --reuid="$attacker_uid" --regid="$attacker_uid" \
        --clear-groups "$bin/quorlin-test-attacker" "$@" 2>"$log" &
    local attacker=$!
    pids+=("$attacker")
    wait_for "grep -q ready $log" || echo "  (attacker not ready: $(cat "$log"))"
    local fd1 rss1 latency
    fd1=$(fds "$target")
    rss1=$(rss "$target")
    latency=$(list_ms)
    kill -9 "$attacker"
    wait "$attacker" 2>/dev/null
    sleep 1.5
    printf '%-34s | fds %5s -> %5s -> %5s | RSS %7s -> %7s -> %7s KiB | list %s | %s\n' \
        "$what" "$fd0" "$fd1" "$(fds "$target")" "$rss0" "$rss1" "$(rss "$target")" "$latency" \
        "$(cat "$log")"
}

stop_all() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    pids=()
    sleep 0.2
}

echo "attack                             | target descriptors before -> during -> after | memory | root's list during"

start_manager 1024 yes
start_echo >/dev/null
attack "$manager" "1 lookups, non-root manager" lookups 100 400 alpha
stop_all

start_manager 20000 no
echo_pid=$(start_echo prlimit --nofile=256:256)
attack "$echo_pid" "2 parked descriptors (echo)" callers 1000 alpha park
stop_all

start_manager 20000 no
start_echo >/dev/null
attack "$manager" "3 330 non-reading sockets" lookups 330 64 alpha
stop_all

start_manager 20000 no
start_echo >/dev/null
attack "$manager" "4 9,000 idle connections" idle 9000
stop_all

start_manager 20000 no
echo_pid=$(start_echo prlimit --nofile=20000:20000)
attack "$echo_pid" "5 4,200 connections held (echo)" callers 4200 alpha hold
stop_all

start_manager 20000 no
echo_pid=$(start_echo)
attack "$echo_pid" "6 1,000 huge headers (echo)" callers 1000 alpha claim
stop_all

start_manager 20000 no
start_echo >/dev/null
attack "$manager" "7 100,000 long refused names" register 100000 2030
echo "  log: $(wc -c <"$manager_log") bytes"
stop_all

start_manager 20000 no
start_echo >/dev/null
attack "$manager" "9 500 non-readers, missing name" lookups 500 5000 missing
stop_all
