#!/usr/bin/env bash
# Builds and runs every test twice: a warnings-as-errors build, then the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer. Installs
# what the builds and tests need when it is missing (see
# scripts/require-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
# groff-base and mandoc lint the man pages, systemd brings
# systemd-socket-activate, util-linux setpriv and prlimit: each test that
# uses them runs rather than skips.
require_packages cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev \
    groff-base mandoc systemd util-linux
jobs=$(nproc)

run_tests() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DQUORLIN_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_tests build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORLIN_SANITIZE=address,undefined
