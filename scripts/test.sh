#!/usr/bin/env bash
# Builds and runs every test twice: a warnings-as-errors build, then the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_tests() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DQUORLIN_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_tests build
run_tests build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORLIN_SANITIZE=address,undefined
