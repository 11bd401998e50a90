/*
 * Writes and reads abstract Unix socket names that say which process and object cookie a
 * connection leads home to, and checks such names against what the kernel reports. bindHomeName
 * writes the prefix, decimal pid, hex cookie and a random hex part; parse, behind peerHomeName and
 * ownHomeName, accepts only that exact form. The remaining checks compare a name's pid with the
 * kernel's record of who made the connection or sent a frame.
 */
#include "home_names.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame.h"

namespace quorlin::ipc {

namespace {

// After the abstract namespace's 0 byte.
constexpr char kPrefix[] = "quorlin-obj-";

bool parse(const sockaddr_un& address, socklen_t length, HomeName* home) {
    // The name starts after the leading zero byte, so a length at or below start (no name) or past
    // the whole structure is refused.
    const size_t start = offsetof(sockaddr_un, sun_path) + 1;
    if (length <= start || length > sizeof(address) || address.sun_path[0] != '\0') {
        return false;
    }
    // At most one byte fewer than sun_path is copied, so name always ends in a zero.
    char name[sizeof(address.sun_path)] = {};
    std::memcpy(name, address.sun_path + 1, length - start);
    int pid = 0;
    uint64_t cookie = 0;
    uint64_t unique = 0;
    int used = 0;
    // %n records how far the three numbers reached; the byte there must end the name, so trailing
    // text fails.
    if (std::strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0 ||
        std::sscanf(name + sizeof(kPrefix) - 1, "%d-%" SCNx64 "-%" SCNx64 "%n", &pid, &cookie,
                    &unique, &used) != 3 ||
        name[sizeof(kPrefix) - 1 + used] != '\0' || pid <= 0) {
        return false;
    }
    *home = HomeName{pid, cookie};
    return true;
}

void appendHex(std::string& text, uint64_t value) {
    char digits[16];
    size_t count = 0;
    do {
        // Lowercase without leading zeros: 0x1f gives "1f", and 0 gives "0".
        digits[count++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (count > 0) {
        text += digits[--count];
    }
}

}  // namespace

bool bindHomeName(int socket, const HomeName& home) {
    uint64_t unique = 0;
    // A failed random draw or a non-positive pid binds nothing.
    if (getrandom(&unique, sizeof(unique), 0) != sizeof(unique) || home.pid <= 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Written by hand rather than with snprintf: the manager names a
    // connection for every lookup, and printf's machinery would stay in
    // its memory for good once touched.
    std::string name(kPrefix);
    name += std::to_string(home.pid);
    name += '-';
    appendHex(name, home.cookie);
    name += '-';
    appendHex(name, unique);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length counts no trailing zero: an abstract name is exactly these bytes.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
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

pid_t connectionMaker(int socket) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
}

bool namedByItsMaker(int socket, const HomeName& home) {
    const pid_t maker = connectionMaker(socket);
    // 0 means the kernel gave no answer, so it never matches.
    return maker > 0 && maker == home.pid;
}

bool introducedAs(const Frame& frame, const HomeName& home) {
    Introduction introduction{};
    // Every check must pass, among them the exact size, no descriptors, and a sender whose pid is
    // the named one; only then is the cookie compared.
    if (frame.type != FrameType::kIntroduce || frame.size != sizeof(introduction) ||
        !frame.fds.empty() || frame.descriptorsLost || !frame.hasSender || !frame.oneWriter ||
        home.pid <= 0 || frame.sender.pid != home.pid) {
        return false;
    }
    std::memcpy(&introduction, frame.payload, sizeof(introduction));
    return introduction.cookie == home.cookie;
}

}  // namespace quorlin::ipc
