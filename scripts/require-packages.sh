# Sourced by the scripts that build: installs the Debian packages they need
# when some are missing, so that the README's commands work on a fresh
# machine. As root it installs them itself; otherwise it prints the one
# command that would, and stops.
#   require_packages PACKAGE...

require_packages() {
    # Elsewhere than on Debian the packages have other names: the README
    # lists what is needed, and the build says what it misses.
    command -v dpkg-query >/dev/null || return 0
    local missing=() package
    for package in "$@"; do
        [[ $(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) == installed ]] ||
            missing+=("$package")
    done
    ((${#missing[@]} == 0)) && return 0
    if (($(id -u) != 0)); then
        echo "$(basename "$0") needs Debian packages that are not installed; install them with:" >&2
        echo "sudo apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing the missing Debian packages: ${missing[*]}"
    if [[ -z ${_quorlin_apt_updated:-} ]]; then
        DEBIAN_FRONTEND=noninteractive apt-get update
        _quorlin_apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
