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

# The build type is named: scripts/demo.sh configures the same folder for Release.
run_tests build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORLIN_SANITIZE=address,undefined
