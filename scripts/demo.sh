#!/usr/bin/env bash
# Builds the four programs and shows the tool's main job against a private
# service manager with three sample services. Installs what the build needs
# when it is missing (see scripts/require-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages cmake make g++

# A folder of its own, without tests and benchmarks: the demo needs neither
# GoogleTest nor Google Benchmark, and leaves scripts/test.sh's builds alone.
build=build-demo
programs=(quorlin quorlin-servicemanager quorlin-echo quorlin-session)
echo "Configuring a Release build in $build..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DQUORLIN_BUILD_TESTS=OFF -DQUORLIN_BUILD_BENCHMARKS=OFF >/dev/null
echo "Building ${programs[*]}..."
cmake --build "$build" -j "$(nproc)" --target "${programs[@]}" >/dev/null
echo "Built into $build/bin; running the demo."
echo
export PATH="$PWD/$build/bin:$PATH"
exec quorlin-session -- bash scripts/demo-steps.sh
