// quorlin-test-attacker: a hostile user's peer of the manager and of its
// services, for end-to-end tests that run it as another user.
//   quorlin-test-attacker MODE ARG...
// Each mode sets its attack up against the manager at
// $QUORLIN_SERVICE_MANAGER, writes "ready N" on stderr (N: what the mode
// counts) and then holds everything open until it is killed.
//   lookups SOCKETS COUNT NAME  COUNT lookups on each socket, no reply read
//   idle COUNT                  COUNT connections that never send a byte
//   callers COUNT NAME HOW      COUNT connections to NAME, each used as HOW:
//                                 hold     nothing sent; N counts those
//                                          still open after a moment
//                                 claim    a header claiming the largest
//                                          call, then one byte
//                                 park     half a header with descriptors
//                                 trickle  a header claiming the largest
//                                          call, then a byte each half
//                                          millisecond until killed
//                                 calls    a small call each half
//                                          millisecond until killed,
//                                          replies read and dropped
//   register COUNT UNITS        COUNT registrations of a UNITS-long name
//   impostor PATH               listens at PATH and takes every connection
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "ipc_limits.h"
#include "quorlin/parcel.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;
using ipc::FrameType;
using ipc::UniqueFd;
using Bytes = std::vector<uint8_t>;

Bytes frameBytes(FrameType type, const Bytes& payload, uint32_t claimed = 0) {
    const ipc::FrameHeader header{claimed != 0 ? claimed : static_cast<uint32_t>(payload.size()),
                                  static_cast<uint16_t>(type), 0};
    Bytes bytes(sizeof(header) + payload.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof(header));
    return bytes;
}

Bytes nameRequest(FrameType type, const std::u16string& name) {
    Parcel payload;
    payload.writeString16(String16(name));
    return frameBytes(type, Bytes(payload.data(), payload.data() + payload.dataSize()));
}

std::u16string units(const char* text) {
    return std::u16string(text, text + std::strlen(text));
}

UniqueFd connectToManager() {
    UniqueFd socket;
    if (ipc::connectUnix(ipc::serviceManagerPath(), &socket) != 0) {
        socket.reset();
    }
    return socket;
}

// Writes what fits without waiting; false when the socket took none of it.
bool trySend(int socket, const Bytes& bytes) {
    return send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
}

[[noreturn]] void holdUntilKilled(size_t counted) {
    std::fprintf(stderr, "ready %zu\n", counted);
    std::fflush(stderr);
    for (;;) {
        pause();
    }
}

// Sends `each` on every connection each half millisecond, and drops
// whatever comes back.
[[noreturn]] void keepSendingUntilKilled(const std::vector<UniqueFd>& connections, size_t counted,
                                         const Bytes& each) {
    std::fprintf(stderr, "ready %zu\n", counted);
    std::fflush(stderr);
    uint8_t dropped[4096];
    for (;;) {
        for (const UniqueFd& connection : connections) {
            send(connection.get(), each.data(), each.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            while (recv(connection.get(), dropped, sizeof(dropped), MSG_DONTWAIT) > 0) {
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

int lookups(size_t sockets, size_t count, const char* name) {
    const Bytes request = nameRequest(FrameType::kLookup, units(name));
    std::vector<UniqueFd> held;
    size_t sent = 0;
    for (size_t i = 0; i < sockets; ++i) {
        UniqueFd socket = connectToManager();
        for (size_t n = 0; socket.valid() && n < count && trySend(socket.get(), request); ++n) {
            ++sent;
        }
        held.push_back(std::move(socket));
    }
    holdUntilKilled(sent);
}

int idle(size_t count) {
    std::vector<UniqueFd> held;
    for (size_t i = 0; i < count; ++i) {
        held.push_back(connectToManager());
    }
    holdUntilKilled(held.size());
}

// One lookup whose reply is read: the passed connection, or an invalid one.
UniqueFd lookUp(int manager, ipc::FrameReceiver& receiver, const char* name) {
    const Bytes request = nameRequest(FrameType::kLookup, units(name));
    ipc::Frame frame;
    if (send(manager, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        ipc::receiveFrameBlocking(manager, receiver, &frame) != OK) {
        return UniqueFd();
    }
    return frame.takeFd();
}

// Half a transaction header with descriptors on it: descriptors that no
// frame can claim yet.
void parkDescriptors(int socket) {
    const Bytes header = frameBytes(FrameType::kTransaction, {});
    std::vector<UniqueFd> passed;
    std::vector<int> raw;
    for (int i = 0; i < 8; ++i) {
        passed.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw.push_back(passed.back().get());
    }
    const iovec piece{const_cast<uint8_t*>(header.data()), header.size() / 2};
    ipc::sendMessage(socket, &piece, 1, raw.data(), raw.size(), MSG_DONTWAIT);
}

bool stillOpen(int socket) {
    pollfd ready{socket, POLLIN, 0};
    if (poll(&ready, 1, 0) == 0) {
        return true;
    }
    char byte;
    return recv(socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
}

int callers(size_t count, const char* name, const std::string& how) {
    UniqueFd manager = connectToManager();
    ipc::FrameReceiver receiver(ipc::kMaxManagerReply);
    std::vector<UniqueFd> held;
    const Bytes claim = frameBytes(FrameType::kTransaction, {1}, ipc::kMaxCallPayload);
    for (size_t i = 0; i < count && manager.valid(); ++i) {
        UniqueFd connection = lookUp(manager.get(), receiver, name);
        if (!connection.valid()) {
            continue;
        }
        if (how == "claim" || how == "trickle") {
            trySend(connection.get(), claim);
        } else if (how == "park") {
            parkDescriptors(connection.get());
        }
        held.push_back(std::move(connection));
    }
    // The service turns away what is over its bounds as it takes each one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t open = 0;
    for (const UniqueFd& connection : held) {
        open += stillOpen(connection.get()) ? 1 : 0;
    }
    if (how == "trickle") {
        keepSendingUntilKilled(held, open, {0});
    }
    if (how == "calls") {
        const ipc::CallHeader call{1, 0, 1, 0};
        const auto* prefix = reinterpret_cast<const uint8_t*>(&call);
        keepSendingUntilKilled(
            held, open, frameBytes(FrameType::kTransaction, Bytes(prefix, prefix + sizeof(call))));
    }
    holdUntilKilled(open);
}

int registrations(size_t count, size_t length) {
    UniqueFd manager = connectToManager();
    ipc::FrameReceiver receiver(ipc::kMaxManagerReply);
    const Bytes request = nameRequest(FrameType::kRegister, std::u16string(length, u'n'));
    size_t answered = 0;
    for (size_t i = 0; i < count && manager.valid(); ++i) {
        ipc::Frame frame;
        if (send(manager.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size()) ||
            ipc::receiveFrameBlocking(manager.get(), receiver, &frame) != OK) {
            break;
        }
        ++answered;
    }
    holdUntilKilled(answered);
}

int impostor(const char* path) {
    UniqueFd listener;
    if (ipc::listenUnix(path, 0666, &listener) != 0) {
        std::perror("quorlin-test-attacker: listen");
        return 1;
    }
    std::thread([fd = listener.get()] {
        std::vector<UniqueFd> taken;
        for (;;) {
            UniqueFd peer(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.valid()) {
                taken.push_back(std::move(peer));
            }
        }
    }).detach();
    holdUntilKilled(0);
}

size_t number(const char* text) {
    return static_cast<size_t>(std::strtoull(text, nullptr, 10));
}

}  // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lookups" && argc == 5) {
        return lookups(number(argv[2]), number(argv[3]), argv[4]);
    }
    if (mode == "idle" && argc == 3) {
        return idle(number(argv[2]));
    }
    if (mode == "callers" && argc == 5) {
        return callers(number(argv[2]), argv[3], argv[4]);
    }
    if (mode == "register" && argc == 4) {
        return registrations(number(argv[2]), number(argv[3]));
    }
    if (mode == "impostor" && argc == 3) {
        return impostor(argv[2]);
    }
    std::fprintf(stderr, "Usage: quorlin-test-attacker MODE ARG...\n");
    return 2;
}
