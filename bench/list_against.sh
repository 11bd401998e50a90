#!/usr/bin/env bash
# Times `quorlin list` of many services for two builds side by side: each
# build gets a manager of its own on a private socket, with COUNT services
# registered from that build's quorlin-bench-services, and the two listings
# then run in turn, one of each per round (quorlin-bench-alternate), so
# that a machine whose speed drifts slows both alike.
#   bench/list_against.sh OLD_BUILD_DIR [NEW_BUILD_DIR]
# NEW_BUILD_DIR defaults to build-rel of this tree. ROUNDS (default 25),
# WARMUP (3) and COUNT (10000) may be set in the environment. Prints each
# build's median in milliseconds and the old median over the new.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "Usage: bench/list_against.sh OLD_BUILD_DIR [NEW_BUILD_DIR]" >&2
    exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
old="$(cd "$1" && pwd)"
new="$(cd "${2:-$root/build-rel}" && pwd)"
rounds="${ROUNDS:-25}"
warmup="${WARMUP:-3}"
count="${COUNT:-10000}"
for build in "$old" "$new"; do
    for program in quorlin quorlin-servicemanager quorlin-bench-services; do
        if [ ! -x "$build/bin/$program" ]; then
            echo "list_against.sh: $build/bin/$program is missing" >&2
            exit 2
        fi
    done
done
alternate="$new/bin/quorlin-bench-alternate"
[ -x "$alternate" ] || alternate="$old/bin/quorlin-bench-alternate"
if [ ! -x "$alternate" ]; then
    echo "list_against.sh: neither build has quorlin-bench-alternate" >&2
    exit 2
fi

folder="$(mktemp -d /tmp/quorlin-list-against.XXXXXX)"
children=()
finish() {
    for pid in "${children[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${children[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$folder"
}
trap finish EXIT

# Starts BUILD's manager at SOCKET and COUNT of BUILD's services on it; returns
# once they are all registered.
start_platform() {
    local build="$1" socket="$2" ready="$folder/$3.ready"
    "$build/bin/quorlin-servicemanager" --socket "$socket" 2>>"$folder/log" &
    children+=($!)
    for _ in $(seq 500); do
        [ -S "$socket" ] && break
        sleep 0.01
    done
    mkfifo "$ready"
    QUORLIN_SERVICE_MANAGER="$socket" "$build/bin/quorlin-bench-services" "$count" \
        >"$ready" 2>>"$folder/log" &
    children+=($!)
    local line=""
    read -r line <"$ready" || true
    if [ "$line" != "ready" ]; then
        echo "list_against.sh: the services of $build did not start:" >&2
        cat "$folder/log" >&2
        exit 1
    fi
}

start_platform "$old" "$folder/old.sock" old
start_platform "$new" "$folder/new.sock" new

# Each listing must be whole, and the two alike byte for byte (the same
# names, the same interfaces), or the timing means nothing.
QUORLIN_SERVICE_MANAGER="$folder/old.sock" "$old/bin/quorlin" list >"$folder/old.list"
QUORLIN_SERVICE_MANAGER="$folder/new.sock" "$new/bin/quorlin" list >"$folder/new.list"
if [ "$(head -n 1 "$folder/old.list")" != "Found $count services:" ] ||
    [ "$(grep -c ': \[bench.IEcho\]$' "$folder/old.list" || true)" != "$count" ] ||
    ! cmp -s "$folder/old.list" "$folder/new.list"; then
    echo "list_against.sh: the listings are not whole, or differ:" >&2
    diff "$folder/old.list" "$folder/new.list" | head -n 5 >&2
    exit 1
fi

medians="$("$alternate" "$rounds" "$warmup" \
    -- "QUORLIN_SERVICE_MANAGER=$folder/old.sock" "$old/bin/quorlin" list \
    -- "QUORLIN_SERVICE_MANAGER=$folder/new.sock" "$new/bin/quorlin" list | cut -d' ' -f1)"
old_median="$(sed -n 1p <<<"$medians")"
new_median="$(sed -n 2p <<<"$medians")"
python3 - "$old_median" "$new_median" "$rounds" "$count" <<'PYTHON'
import sys
old, new, rounds, count = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
print("quorlin list of %s services, median of %s rounds, the builds alternating" % (count, rounds))
print("old: %.1f ms" % (old * 1e3))
print("new: %.1f ms" % (new * 1e3))
print("old / new: %.2fx" % (old / new))
PYTHON
