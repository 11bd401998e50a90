#!/usr/bin/env bash
# The README's two commands on a machine that has nothing but git: a minimal
# Debian 12 root, the project cloned into it, scripts/demo.sh and then
# scripts/test.sh run inside it as root. Each must install what it needs by
# itself; this machine's own packages cannot help them there.
# Prints each command's time. Needs root (mmdebstrap, mount, chroot).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages mmdebstrap

work=$(mktemp -d "${TMPDIR:-/var/tmp}/quorlin-fresh.XXXXXX")
root=$work/root
mounted=()

# Unmounts before anything is removed: a bind mount of /dev left in place
# would have rm reach the machine's own devices.
cleanup() {
    local index
    for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
        umount -R "${mounted[index]}" || umount -R -l "${mounted[index]}" || true
    done
    if findmnt -R -n -o TARGET "$root" >/dev/null 2>&1; then
        echo "fresh machine: $root still has mounts; left in place" >&2
        return
    fi
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

mount_into_root() {
    local target=$root$1
    shift
    mount "$@" "$target"
    mounted+=("$target")
}

elapsed() {
    local seconds=$(($(date +%s) - $1))
    printf '%dm%02ds' $((seconds / 60)) $((seconds % 60))
}

echo "== fresh machine: a minimal Debian 12 root with git"
started=$(date +%s)
mmdebstrap --variant=apt --include=git,ca-certificates bookworm "$root"
echo "fresh machine: root made in $(elapsed "$started")"

git clone --quiet "$PWD" "$root/src"
# The root's own resolver settings come from mmdebstrap's defaults; apt in
# it needs this machine's.
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mount_into_root /proc -t proc proc
mount_into_root /sys --rbind /sys
mount --make-rslave "$root/sys"
mount_into_root /dev --rbind /dev
mount --make-rslave "$root/dev"

# A newcomer's shell: root, a clean environment, in the clone. CI stays set
# so that the tests that need a tool fail rather than skip without it.
in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c 'cd /src && "$@"' bash "$@"
}

times=()
for command in scripts/demo.sh scripts/test.sh; do
    echo "== fresh machine: $command"
    started=$(date +%s)
    in_root "$command"
    times+=("$command passed in $(elapsed "$started")")
    echo "fresh machine: ${times[-1]}"
done
printf 'fresh machine: %s\n' "${times[@]}"
