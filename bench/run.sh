#!/usr/bin/env bash
# Runs every benchmark and prints the table of figures, floors, peers,
# ratios and targets. Installs what the comparison needs when it is missing.
#   bench/run.sh [--quick] [--markdown FILE] [--plot FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

need=()

command -v dbus-daemon >/dev/null || need+=(dbus-daemon)
command -v dbus-send >/dev/null || need+=(dbus-bin)
command -v busctl >/dev/null || need+=(systemd)
command -v gdbus >/dev/null || need+=(libglib2.0-bin)
[ -x /usr/bin/time ] || need+=(time)
/usr/bin/python3 -c 'import gi' 2>/dev/null || need+=(python3-gi)
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null || need+=(python3-matplotlib)
dpkg -s libbenchmark-dev >/dev/null 2>&1 || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    apt-get update >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
exec /usr/bin/python3 bench/run_benchmarks.py "$@"
