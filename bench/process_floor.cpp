// quorlin-bench-floor: the floor of a whole `quorlin call`, a static process
// that makes as many round trips to an idle process and does nothing else.
//   quorlin-bench-floor serve PATH     echoes 64-byte messages on every
//                                      connection to PATH until killed
//   quorlin-bench-floor call PATH N    connects to PATH, makes N round trips
//                                      of 64 bytes and exits 0
// `quorlin call` makes three: the lookup, the interface query and the call.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "whole_io.h"

namespace {

constexpr size_t kMessageSize = 64;

using quorlin::bench::readAll;
using quorlin::bench::writeAll;

bool addressOf(const char* path, sockaddr_un* address) {
    if (std::strlen(path) >= sizeof(address->sun_path)) {
        return false;
    }
    address->sun_family = AF_UNIX;
    std::strcpy(address->sun_path, path);
    return true;
}

void echo(int fd) {
    char message[kMessageSize];
    while (readAll(fd, message, kMessageSize) && writeAll(fd, message, kMessageSize)) {
    }
    close(fd);
}

int serve(const char* path) {
    sockaddr_un address{};
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path);
    if (listener < 0 || !addressOf(path, &address) ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 64) != 0) {
        std::perror("quorlin-bench-floor: listen");
        return 1;
    }
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            std::thread(echo, fd).detach();
        }
    }
}

int call(const char* path, long rounds) {
    sockaddr_un address{};
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !addressOf(path, &address) ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return 1;
    }
    char message[kMessageSize] = {};
    for (long i = 0; i < rounds; ++i) {
        if (!writeAll(fd, message, kMessageSize) || !readAll(fd, message, kMessageSize)) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
        return serve(argv[2]);
    }
    if (argc == 4 && std::strcmp(argv[1], "call") == 0) {
        return call(argv[2], std::atol(argv[3]));
    }
    std::fprintf(stderr, "Usage: quorlin-bench-floor serve PATH | call PATH ROUNDS\n");
    return 2;
}
