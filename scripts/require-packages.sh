# Sourced by the scripts that build: installs the Debian packages they need
# when some are missing, so that the README's commands work on a fresh
# machine. As root it installs them itself; otherwise it prints the one
# command that would, and stops.
#   require_packages PACKAGE...
#   require_ssh_test_user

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
    keep_system_sshd_stopped "${missing[@]}"
    if [[ -z ${_quorlin_apt_updated:-} ]]; then
        DEBIAN_FRONTEND=noninteractive apt-get update
        _quorlin_apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# The tests start an sshd of their own on 127.0.0.1; the one the package
# would start on port 22 (now, through the init system, or at each boot)
# must not run. Both the package's init script and its unit honour this
# file, with or without an init system; it is made only when this script
# installs the package, so a machine's own sshd is left as its owner set it.
keep_system_sshd_stopped() {
    [[ " $* " == *" openssh-server "* ]] || return 0
    mkdir -p /etc/ssh
    touch /etc/ssh/sshd_not_to_be_run
}

# The user the tests' sshd runs as when they run as root: an sshd that is
# not root can only log in its own user, and a test must not log in as root.
# Its home is /, which exists and holds nothing of its own: sshd changes to
# the home before every command and would otherwise say on stderr that it
# cannot.
require_ssh_test_user() {
    (($(id -u) == 0)) || return 0
    if id quorlin-ssh >/dev/null 2>&1; then
        [[ $(getent passwd quorlin-ssh | cut -d: -f6) == / ]] || usermod --home / quorlin-ssh
        return 0
    fi
    useradd --system --home-dir / --no-create-home --shell /bin/sh quorlin-ssh
}
