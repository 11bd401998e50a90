#!/usr/bin/env bash
# The load and soak run: builds the programs for speed, then runs
# quorlin-load against a private manager. Arguments go to quorlin-load
# (defaults: 1000 clients, 100 services, 20 s of churn, 100000 calls,
# 8 s of the mix).
# Exits 1 when a check failed or a bound was missed; bounded in time.
# QUORLIN_LOAD_BUILD names the build folder (default build-release); one
# that is configured already is used as it is, so CI runs the programs
# its test build made rather than build them all again.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUORLIN_LOAD_BUILD:-build-release}
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORLIN_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 2 --target quorlin-load quorlin-servicemanager quorlin-echo >/dev/null
exec timeout --kill-after=10 600 "$build/bin/quorlin-load" "$@"
