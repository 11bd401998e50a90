// Unix stream sockets by path.
#include "unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorlin::ipc {

namespace {

// A path too long for sun_path is reached through a descriptor of its
// folder, so that deep temporary folders work as well as short ones.
class SocketAddress {
  public:
    explicit SocketAddress(const std::string& path) {
        std::string name = path;
        if (path.size() >= sizeof(mAddress.sun_path)) {
            const size_t slash = path.rfind('/');
            const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
            mFolder.reset(
                open(folder.empty() ? "/" : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            name = "/proc/self/fd/" + std::to_string(mFolder.get()) + "/" +
                   path.substr(slash == std::string::npos ? 0 : slash + 1);
        }
        mValid = name.size() < sizeof(mAddress.sun_path);
        mAddress.sun_family = AF_UNIX;
        std::memcpy(mAddress.sun_path, name.c_str(), mValid ? name.size() + 1 : 0);
    }
    bool valid() const { return mValid; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&mAddress); }
    socklen_t size() const { return sizeof(mAddress); }

  private:
    sockaddr_un mAddress{};
    UniqueFd mFolder;
    bool mValid = false;
};

}  // namespace

std::string serviceManagerPath() {
    const char* path = std::getenv(kServiceManagerVariable);
    return path != nullptr && path[0] != '\0' ? path : kDefaultServiceManagerPath;
}

status_t checkManagerCredentials(int socket, uid_t* actual) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return DEAD_OBJECT;
    }
    *actual = credentials.uid;
    if (credentials.uid == 0 || credentials.uid == geteuid()) {
        return OK;
    }
    const char* expected = std::getenv(kServiceManagerUidVariable);
    if (expected != nullptr && expected[0] != '\0') {
        char* end = nullptr;
        const unsigned long uid = std::strtoul(expected, &end, 10);
        if (*end == '\0' && uid == credentials.uid) {
            return OK;
        }
    }
    return PERMISSION_DENIED;
}

status_t connectToManager(const std::string& path, UniqueFd* socket, uid_t* managerUid,
                          ConnectWait wait) {
    UniqueFd connected;
    if (const int error = connectUnix(path, &connected, wait); error != 0) {
        if (error == EAGAIN || error == EINPROGRESS) {
            return WOULD_BLOCK;
        }
        return error == EACCES || error == EPERM ? PERMISSION_DENIED : DEAD_OBJECT;
    }
    if (const status_t status = checkManagerCredentials(connected.get(), managerUid);
        status != OK) {
        return status;
    }
    *socket = std::move(connected);
    return OK;
}

int connectUnix(const std::string& path, UniqueFd* socket, ConnectWait wait) {
    const SocketAddress address(path);
    if (!address.valid()) {
        return ENAMETOOLONG;
    }
    const int nonBlocking = wait == ConnectWait::kNoWait ? SOCK_NONBLOCK : 0;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | nonBlocking, 0));
    if (!fd.valid()) {
        return errno;
    }
    // A Unix stream connect either completes at once or, non-blocking and
    // with the backlog full, fails with EAGAIN (never EINPROGRESS): the
    // caller makes it again later, on a fresh socket, rather than wait.
    int result;
    do {
        result = connect(fd.get(), address.get(), address.size());
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        return errno;
    }
    *socket = std::move(fd);
    return 0;
}

int listenUnix(const std::string& path, unsigned mode, UniqueFd* socket) {
    const SocketAddress address(path);
    if (!address.valid()) {
        return ENAMETOOLONG;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        return errno;
    }
    // The file takes its mode at bind time; a umask set for that moment
    // leaves no window in which it has another one.
    const mode_t previous = umask(~mode & 0777);
    const int bound = bind(fd.get(), address.get(), address.size());
    const int bindError = errno;
    umask(previous);
    if (bound < 0) {
        return bindError;
    }
    if (listen(fd.get(), SOMAXCONN) < 0) {
        return errno;
    }
    *socket = std::move(fd);
    return 0;
}

}  // namespace quorlin::ipc
