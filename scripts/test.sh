#!/usr/bin/env bash
# Builds and runs every test twice: a warnings-as-errors build, then the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer; then the
# threaded platform and end-to-end tests under ThreadSanitizer. Installs
# what the builds and tests need when it is missing (see
# scripts/require-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
# groff-base and mandoc lint the man pages, systemd brings
# systemd-socket-activate, util-linux setpriv and prlimit, the OpenSSH
# packages the server and client of the tests over SSH, passwd useradd:
# each test that uses them runs rather than skips.
require_packages cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev \
    groff-base mandoc systemd util-linux openssh-server openssh-client passwd
require_ssh_test_user
jobs=$(nproc)

# run_tests DIR [CTEST_EXCLUDE] CMAKE_ARGUMENTS...
run_tests() {
    local dir=$1 exclude=$2
    shift 2
    cmake -S . -B "$dir" -DQUORLIN_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${exclude:+-E "$exclude"}
}

run_tests build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests build-sanitize "" -DCMAKE_BUILD_TYPE=Debug -DQUORLIN_SANITIZE=address,undefined
# The value types, the fuzz replays and the packaging checks run on one
# thread: the race detector has nothing to find there.
run_tests build-thread '^(unit|fuzz_)|^Packaging\.' -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORLIN_SANITIZE=thread -DQUORLIN_BUILD_BENCHMARKS=OFF
