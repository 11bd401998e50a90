#!/usr/bin/env bash
# The bridge's figures beside their floors, in one run: a listing of 1,000
# services and a call over SSH to a private sshd on 127.0.0.1 (and over a
# plain local transport), beside the same at home and the SSH channel's own
# round trip. Installs what it needs when it is missing.
#   bench/bridge.sh [--quick] [--markdown FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages cmake make g++ libbenchmark-dev openssh-server openssh-client passwd
require_ssh_test_user
exec /usr/bin/python3 bench/bridge_benchmarks.py "$@"
