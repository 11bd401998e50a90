#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its
# committed seeds. Any crash, leak, hang or broken check fails the run and
# prints the input that caused it.
#   QUORLIN_FUZZ_SECONDS  time per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/require-packages.sh
require_packages cmake make clang libclang-rt-14-dev llvm

seconds=${QUORLIN_FUZZ_SECONDS:-60}
targets=(bridge_stream caller_replies frame_parcel generated_dispatch idl_parser manager service_stream
    tool_arguments)
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORLIN_FUZZ=ON -DQUORLIN_BUILD_TESTS=OFF -DQUORLIN_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/quorlin_fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
for target in "${targets[@]}"; do
    # New inputs go to a scratch folder, so the committed seeds stay as they are.
    mkdir -p "$work/$target"
    log="$work/$target.log"
    if "$build/bin/quorlin_fuzz_$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
        -artifact_prefix="$work/$target-" "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz $target: $runs executions in ${seconds}s, no crash"
        passed=$((passed + 1))
    else
        echo "fuzz $target: FAILED" >&2
        grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse)' "$log" | tail -60 >&2
        for artifact in "$work/$target"-*; do
            [ -e "$artifact" ] || continue
            echo "input $artifact (base64):" >&2
            base64 -w0 "$artifact" >&2
            echo >&2
        done
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
