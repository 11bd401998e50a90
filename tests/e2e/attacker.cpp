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
//                                 wait     one call of code 1 each; N
//                                          counts those open once the
//                                          service has read every call
//                                 fill     a call of the largest size but
//                                          its last byte; N counts those
//                                          open once the service has read
//                                          what it took of each
//   reflect COUNT NAME          COUNT calls at once of NAME, code 22, each
//                               with the reference to NAME itself and COUNT
//                               (held until all have come); N counts the
//                               answers that are a reference
//   passed COUNT NAME CODE      COUNT calls of NAME, CODE, each answered
//                               with a reference, held; N counts those that
//                               answer a call (code 2)
//   register COUNT UNITS        COUNT registrations of a UNITS-long name
//   impostor PATH               listens at PATH and takes every connection
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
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
#include "quorlin/ipc.h"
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

// Writes every byte, waiting for room; false once the other end has gone.
bool sendAll(int socket, const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

// Waits until the other end has read every byte sent on `socket` (nothing
// left in its queue) or has closed it; the bound only keeps a fault from
// hanging the attack.
void waitUntilTaken(int socket) {
    for (int tries = 0; tries < 20000; ++tries) {
        int unread = 0;
        if (ioctl(socket, SIOCOUTQ, &unread) != 0 || unread == 0 || !stillOpen(socket)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

int callers(size_t count, const char* name, const std::string& how) {
    UniqueFd manager = connectToManager();
    ipc::FrameReceiver receiver(ipc::kMaxManagerReply);
    std::vector<UniqueFd> held;
    const Bytes claim = frameBytes(FrameType::kTransaction, {1}, ipc::kMaxCallPayload);
    for (size_t i = 0; i < count && manager.valid(); ++i) {
        UniqueFd connection = lookUp(manager.get(), receiver, name);
        // The manager refuses a lookup (WOULD_BLOCK) while the service has
        // not read the connections passed to it: asked again a while.
        for (int again = 0; !connection.valid() && again < 2000; ++again) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            connection = lookUp(manager.get(), receiver, name);
        }
        if (!connection.valid()) {
            continue;
        }
        if (how == "claim" || how == "trickle") {
            trySend(connection.get(), claim);
        } else if (how == "park") {
            parkDescriptors(connection.get());
        } else if (how == "wait") {
            const ipc::CallHeader call{1, 0, 1, 0};
            const auto* prefix = reinterpret_cast<const uint8_t*>(&call);
            trySend(connection.get(),
                    frameBytes(FrameType::kTransaction, Bytes(prefix, prefix + sizeof(call))));
        } else if (how == "fill") {
            // Sent whole before the next connection, so that the service
            // has all of one before it sees the next; a send to a
            // connection it closed fails.
            Bytes nearlyWhole = frameBytes(FrameType::kTransaction, {}, ipc::kMaxCallPayload);
            nearlyWhole.resize(nearlyWhole.size() + ipc::kMaxCallPayload - 1);
            if (sendAll(connection.get(), nearlyWhole)) {
                waitUntilTaken(connection.get());
            }
        }
        held.push_back(std::move(connection));
    }
    if (how == "wait" || how == "fill") {
        for (const UniqueFd& connection : held) {
            waitUntilTaken(connection.get());
        }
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

sp<IBinder> lookUpWithLibrary(const char* name) {
    sp<SocketServiceManager> manager;
    sp<IBinder> found;
    if (SocketServiceManager::connect(ipc::serviceManagerPath(), &manager) != OK ||
        manager->lookupService(String16(name), &found) != OK) {
        return nullptr;
    }
    return found;
}

// Calls that hand the service its own caller's connection, each on a
// thread of its own so that all are in the service at once.
int reflect(size_t count, const char* name) {
    const sp<IBinder> service = lookUpWithLibrary(name);
    if (service == nullptr) {
        return 1;
    }
    std::vector<sp<IBinder>> answers(count);
    std::vector<std::thread> calls;
    for (size_t i = 0; i < count; ++i) {
        calls.emplace_back([&service, &answer = answers[i], count] {
            Parcel data;
            Parcel reply;
            if (data.writeStrongBinder(service) == OK &&
                data.writeInt32(static_cast<int32_t>(count)) == OK &&
                service->sendTransaction(22, data, &reply, 0) == OK) {
                reply.readStrongBinder(&answer);
            }
        });
    }
    for (std::thread& call : calls) {
        call.join();
    }
    holdUntilKilled(static_cast<size_t>(
        std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a != nullptr; })));
}

int passed(size_t count, const char* name, uint32_t code) {
    const sp<IBinder> service = lookUpWithLibrary(name);
    if (service == nullptr) {
        return 1;
    }
    std::vector<sp<IBinder>> held;
    for (size_t i = 0; i < count; ++i) {
        Parcel reply;
        sp<IBinder> reference;
        if (service->sendTransaction(code, Parcel(), &reply, 0) == OK &&
            reply.readStrongBinder(&reference) == OK) {
            held.push_back(reference);
        }
    }
    size_t answering = 0;
    for (const sp<IBinder>& reference : held) {
        Parcel reply;
        answering += reference->sendTransaction(2, Parcel(), &reply, 0) == OK ? 1 : 0;
    }
    holdUntilKilled(answering);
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
    if (mode == "reflect" && argc == 4) {
        return reflect(number(argv[2]), argv[3]);
    }
    if (mode == "passed" && argc == 5) {
        return passed(number(argv[2]), argv[3], static_cast<uint32_t>(number(argv[4])));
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
