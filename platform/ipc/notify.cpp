// Readiness notification.
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errors.h"
#include "unique_fd.h"

namespace quorlin::ipc {

// An absent or empty $NOTIFY_SOCKET is not an error: there is no one to tell.
status_t notifyReady() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0') {
        return OK;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    // Only a path that fits sun_path and starts with '/' or '@' is used.
    if (length >= sizeof(address.sun_path) || (path[0] != '/' && path[0] != '@')) {
        return BAD_VALUE;
    }
    std::memcpy(address.sun_path, path, length);
    // '@' becomes the leading zero byte, and the size below counts no terminator, so the abstract
    // name is exactly the text after '@'.
    if (path[0] == '@') {
        address.sun_path[0] = '\0';  // an abstract address
    }
    const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return lastErrorStatus();
    }
    static constexpr char kReady[] = "READY=1";
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    // Sent without the string's terminating zero; MSG_NOSIGNAL keeps a vanished supervisor from
    // raising SIGPIPE.
    if (sendto(socket.get(), kReady, sizeof(kReady) - 1, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), size) < 0) {
        return lastErrorStatus();
    }
    return OK;
}

}  // namespace quorlin::ipc
