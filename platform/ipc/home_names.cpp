#include "home_names.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace quorlin::ipc {

namespace {

// After the abstract namespace's 0 byte.
constexpr char kPrefix[] = "quorlin-obj-";

bool parse(const sockaddr_un& address, socklen_t length, HomeName* home) {
    const size_t start = offsetof(sockaddr_un, sun_path) + 1;
    if (length <= start || length > sizeof(address) || address.sun_path[0] != '\0') {
        return false;
    }
    char name[sizeof(address.sun_path)] = {};
    std::memcpy(name, address.sun_path + 1, length - start);
    int pid = 0;
    uint64_t cookie = 0;
    uint64_t unique = 0;
    int used = 0;
    if (std::strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0 ||
        std::sscanf(name + sizeof(kPrefix) - 1, "%d-%" SCNx64 "-%" SCNx64 "%n", &pid, &cookie,
                    &unique, &used) != 3 ||
        name[sizeof(kPrefix) - 1 + used] != '\0' || pid <= 0) {
        return false;
    }
    *home = HomeName{pid, cookie};
    return true;
}

}  // namespace

bool bindHomeName(int socket, const HomeName& home) {
    uint64_t unique = 0;
    if (getrandom(&unique, sizeof(unique), 0) != sizeof(unique)) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int written =
        std::snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1,
                      "%s%d-%" PRIx64 "-%" PRIx64, kPrefix, home.pid, home.cookie, unique);
    if (written <= 0) {
        return false;
    }
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(written));
    return bind(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

bool peerHomeName(int socket, HomeName* home) {
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    return getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           parse(address, length, home);
}

bool ownHomeName(int socket, HomeName* home) {
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    return getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           parse(address, length, home);
}

}  // namespace quorlin::ipc
