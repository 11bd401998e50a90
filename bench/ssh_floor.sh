#!/usr/bin/env bash
# The floor of a call over SSH: the median round trip of 64 bytes through
# `ssh ... cat` to a private sshd on 127.0.0.1, started and ended as the
# tests start theirs. Installs what it needs when it is missing.
#   bench/ssh_floor.sh [--rounds N] [--warmup N]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages cmake make g++ libbenchmark-dev openssh-server openssh-client passwd
require_ssh_test_user

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORLIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quorlin-bench-ssh-round-trip >/dev/null
median=$("$build/bin/quorlin-bench-ssh-round-trip" --private-sshd "$@")
echo "SSH channel round trip, 64 bytes each way: median $median us"
