// Making, adopting and removing the manager's listening socket.
#include "listen_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "unix_socket.h"

namespace quorlin::manager {

namespace {

constexpr int kFirstPassedFd = 3;

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

std::string describeErrno(int error) {
    return std::strerror(error);
}

bool ensureSafeFolder(const std::string& path, std::string* error) {
    const std::string folder = folderOf(path);
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT || mkdir(folder.c_str(), 0755) != 0) {
            return fail(error, "cannot use folder " + folder + ": " + describeErrno(errno));
        }
        return true;
    }
    // Whoever may write there, or owns the folder, could swap the socket for
    // their own: a sticky bit does not stop a name taken before the manager
    // starts.
    if (info.st_uid != 0 && info.st_uid != geteuid()) {
        return fail(error, "folder " + folder + " belongs to uid " + std::to_string(info.st_uid) +
                               ", neither root nor this user");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(error, "folder " + folder + " is writable by others");
    }
    return true;
}

// Clears the way for a new socket at `path`, or says why not.
bool clearPath(const std::string& path, std::string* error) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT || fail(error, "cannot use " + path + ": " + describeErrno(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        return fail(error, path + " is a symbolic link");
    }
    if (!S_ISSOCK(info.st_mode)) {
        return fail(error, path + " exists and is not a socket");
    }
    ipc::UniqueFd probe;
    const int result = ipc::connectUnix(path, &probe);
    if (result == 0) {
        return fail(error, "another service manager answers at " + path);
    }
    if (result != ECONNREFUSED) {
        return fail(error, "cannot use " + path + ": " + describeErrno(result));
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(error, "cannot remove stale socket " + path + ": " + describeErrno(errno));
    }
    return true;
}

bool isListeningStreamSocket(int fd) {
    int value = 0;
    socklen_t size = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &size) != 0 || value != AF_UNIX) {
        return false;
    }
    size = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM) {
        return false;
    }
    size = sizeof(value);
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) == 0 && value == 1;
}

}  // namespace

bool adoptPassedSocket(ListenSocket* result, bool* passed, std::string* error) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    *passed =
        pidText != nullptr && countText != nullptr && std::strtol(pidText, nullptr, 10) == getpid();
    // Children must not take the variables for their own.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!*passed) {
        return true;
    }
    if (std::strcmp(countText, "1") != 0) {
        return fail(error, std::string("expected one passed socket, LISTEN_FDS is ") + countText);
    }
    if (!isListeningStreamSocket(kFirstPassedFd)) {
        return fail(error, "the passed descriptor is not a listening Unix stream socket");
    }
    const int flags = fcntl(kFirstPassedFd, F_GETFL);
    fcntl(kFirstPassedFd, F_SETFL, flags | O_NONBLOCK);
    fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
    result->socket.reset(kFirstPassedFd);
    result->created = false;
    return true;
}

bool listenAt(const std::string& path, ListenSocket* result, std::string* error) {
    // An empty path would name an abstract socket, which anyone may take first.
    if (path.empty()) {
        return fail(error, "the socket path is empty");
    }
    if (!ensureSafeFolder(path, error) || !clearPath(path, error)) {
        return false;
    }
    // Every local user may connect; what each may do is checked per request.
    if (const int failed = ipc::listenUnix(path, 0666, &result->socket); failed != 0) {
        return fail(error, "cannot listen at " + path + ": " + describeErrno(failed));
    }
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) {
        result->device = info.st_dev;
        result->inode = info.st_ino;
    }
    result->path = path;
    result->created = true;
    return true;
}

std::string keptNamesPath(const ListenSocket& socket) {
    std::string path = socket.path;
    sockaddr_un address{};
    socklen_t size = sizeof(address);
    if (path.empty() &&
        getsockname(socket.socket.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        size > offsetof(sockaddr_un, sun_path) && address.sun_path[0] == '/') {
        // An abstract or unnamed socket has no folder to keep anything in.
        path.assign(address.sun_path,
                    strnlen(address.sun_path, size - offsetof(sockaddr_un, sun_path)));
    }
    return path.empty() ? path : path + ".names";
}

void removeSocketFile(const ListenSocket& socket) {
    if (!socket.created) {
        return;
    }
    // A manager started after this one may own the path by now.
    struct stat info;
    if (lstat(socket.path.c_str(), &info) == 0 && info.st_dev == socket.device &&
        info.st_ino == socket.inode && S_ISSOCK(info.st_mode)) {
        unlink(socket.path.c_str());
    }
}

}  // namespace quorlin::manager
