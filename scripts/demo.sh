#!/usr/bin/env bash
# Builds the programs and shows the tool's main job against a private
# service manager with three sample services.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target quorlin quorlin-echo quorlin-servicemanager quorlin-session >/dev/null
export PATH="$PWD/build/bin:$PATH"
exec quorlin-session -- bash scripts/demo-steps.sh
