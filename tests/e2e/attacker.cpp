// quorlin-test-attacker: a hostile user's peer of the manager and of its
// services, for end-to-end tests that run it as another user.
//   quorlin-test-attacker MODE ARG...
// Each mode sets its attack up against the manager at
// $QUORLIN_SERVICE_MANAGER, writes "ready N" on stderr (N: what the mode
// counts) and then holds everything open until it is killed.
//   lookups SOCKETS COUNT NAME  COUNT lookups on each socket, no reply read
//   idle COUNT                  COUNT connections that never send a byte
//   callers COUNT NAME HOW      COUNT connections to NAME, each used as HOW;
//                               N counts those still open once the service
//                               has acted on what each sent:
//                                 hold     an interface query, its answer
//                                          read, and nothing more
//                                 claim    a header claiming the largest
//                                          call, then one byte
//                                 park     half a header with descriptors;
//                                          one not seen closed within
//                                          the patience counts as open
//                                 trickle  a header claiming the largest
//                                          call, then a byte each half
//                                          millisecond until killed
//                                 calls    an interface query, then a
//                                          small call each half
//                                          millisecond until killed,
//                                          replies read and dropped
//                                 wait     one call of code 1 each
//                                 fill     a call of the largest size but
//                                          its last byte
//   reflect COUNT NAME          COUNT calls at once of NAME, code 22, each
//                               with the reference to NAME itself and COUNT
//                               (held until all have come); N counts the
//                               answers that are a reference
//   passed COUNT NAME CODE      COUNT raw calls of NAME, CODE, each answered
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
// whatever comes back. The sleep is the attack's pace, not a wait for
// something to happen: nothing is decided after it, and a connection whose
// socket is full misses a beat (MSG_DONTWAIT), as a caller that outruns the
// service would; waiting for room instead would slow the attack to the
// service's pace.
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
Bytes halfAHeader() {
    const Bytes header = frameBytes(FrameType::kTransaction, {});
    return Bytes(header.begin(), header.begin() + static_cast<ptrdiff_t>(header.size() / 2));
}

std::vector<UniqueFd> descriptorsToPark() {
    std::vector<UniqueFd> passed;
    for (int i = 0; i < 8; ++i) {
        passed.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    return passed;
}

bool stillOpen(int socket) {
    pollfd ready{socket, POLLIN, 0};
    if (poll(&ready, 1, 0) == 0) {
        return true;
    }
    char byte;
    return recv(socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
}

// Whether the other end has closed `socket`, waiting up to `waitMs` for it.
bool hungUp(int socket, int waitMs = 0) {
    pollfd watched{socket, POLLRDHUP, 0};
    return poll(&watched, 1, waitMs) > 0 &&
           (watched.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

using Clock = std::chrono::steady_clock;

// Only so that a fault in the service fails the attack rather than hangs it.
constexpr int kPatienceMs = 10000;

int millisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// Writes every byte, waiting for room, the descriptors with the first;
// false once the other end has gone.
bool sendAll(int socket, const uint8_t* bytes, size_t size, const std::vector<UniqueFd>& fds = {}) {
    std::vector<int> raw;
    for (const UniqueFd& fd : fds) {
        raw.push_back(fd.get());
    }
    size_t sent = 0;
    while (sent < size) {
        const iovec piece{const_cast<uint8_t*>(bytes + sent), size - sent};
        const ssize_t wrote = ipc::sendMessage(socket, &piece, 1, sent == 0 ? raw.data() : nullptr,
                                               sent == 0 ? raw.size() : 0, 0);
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

// Waits until the other end has read every byte sent on `socket` or has
// closed it. The kernel has no event for a send queue that has emptied:
// POLLOUT comes once three quarters of it have been read, and is waited
// for; past it the queue is looked at again each millisecond, in a poll()
// on the socket that the other end's hang-up ends at once.
void waitUntilTaken(int socket) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
        int unread = 0;
        if (ioctl(socket, SIOCOUTQ, &unread) != 0 || unread == 0 || hungUp(socket)) {
            return;
        }
        pollfd watched{socket, POLLOUT | POLLRDHUP, 0};
        const bool writable = poll(&watched, 1, 0) > 0 && (watched.revents & POLLOUT) != 0;
        watched.events = writable ? POLLRDHUP : POLLOUT | POLLRDHUP;
        const int left = millisecondsLeft(deadline);
        if (left == 0) {
            return;
        }
        poll(&watched, 1, writable ? 1 : left);
    }
}

// Sends `bytes`, the descriptors with the first, and waits until the
// service has acted on them: it decides whether it keeps a connection on
// the read that brings it bytes (what its buffer grows to, the descriptors
// that came), and reads on only if it keeps it. So the last byte goes alone
// once the service has read the rest: a connection still open once that
// byte has been read too is one the service kept, and one it closed has
// hung up.
void sendAndSettle(int socket, const Bytes& bytes, const std::vector<UniqueFd>& fds = {}) {
    static const std::vector<UniqueFd> kNone;
    const bool split = bytes.size() > 1;
    if (split && sendAll(socket, bytes.data(), bytes.size() - 1, fds)) {
        waitUntilTaken(socket);
    }
    if (sendAll(socket, &bytes.back(), 1, split ? kNone : fds)) {
        waitUntilTaken(socket);
    }
}

// The service's answer to a call sent on `socket`, read and dropped, or
// the connection's close: the service has acted on the call either way.
void awaitAnswer(int socket) {
    pollfd watched{socket, POLLIN | POLLRDHUP, 0};
    if (poll(&watched, 1, kPatienceMs) <= 0) {
        return;
    }
    uint8_t dropped[4096];
    while (recv(socket, dropped, sizeof(dropped), MSG_DONTWAIT) > 0) {
    }
}

Bytes callFrame(uint32_t code) {
    const ipc::CallHeader call{code, 0, 1, 0};
    const auto* prefix = reinterpret_cast<const uint8_t*>(&call);
    return frameBytes(FrameType::kTransaction, Bytes(prefix, prefix + sizeof(call)));
}

// Uses a new connection as `how` says, and returns once the service has
// acted on it: answered it, read what it sent, or closed it. False when
// it was to close it and did not in time.
bool attack(int connection, const std::string& how) {
    if (how == "hold" || how == "calls") {
        if (trySend(connection, callFrame(INTERFACE_QUERY_CODE))) {
            awaitAnswer(connection);
        }
    } else if (how == "claim" || how == "trickle") {
        sendAndSettle(connection, frameBytes(FrameType::kTransaction, {1}, ipc::kMaxCallPayload));
    } else if (how == "park") {
        // A parked descriptor is a breach that the service closes the
        // connection for as soon as it reads the bytes that came with it.
        // Nothing follows them, so nothing else wakes the service for this
        // connection: one whose end is not seen within the patience counts
        // as kept, even if a later connection's traffic ends it before the
        // count.
        const Bytes half = halfAHeader();
        return !sendAll(connection, half.data(), half.size(), descriptorsToPark()) ||
               hungUp(connection, kPatienceMs);
    } else if (how == "wait") {
        sendAndSettle(connection, callFrame(1));
    } else if (how == "fill") {
        // Whole before the next connection, so that the service has all of
        // one before it sees the next.
        Bytes nearlyWhole = frameBytes(FrameType::kTransaction, {}, ipc::kMaxCallPayload);
        nearlyWhole.resize(nearlyWhole.size() + ipc::kMaxCallPayload - 1);
        sendAndSettle(connection, nearlyWhole);
    }
    return true;
}

int callers(size_t count, const char* name, const std::string& how) {
    UniqueFd manager = connectToManager();
    ipc::FrameReceiver receiver(ipc::kMaxManagerReply);
    std::vector<UniqueFd> held;
    std::vector<UniqueFd> closedLate;
    for (size_t i = 0; i < count && manager.valid(); ++i) {
        // The manager refuses a lookup (WOULD_BLOCK) while the service has
        // not read the connections passed to it; each connection here is
        // used only once the service has acted on the one before, which it
        // read, so none is refused for that.
        UniqueFd connection = lookUp(manager.get(), receiver, name);
        if (!connection.valid()) {
            continue;
        }
        if (attack(connection.get(), how)) {
            held.push_back(std::move(connection));
        } else {
            closedLate.push_back(std::move(connection));
        }
    }
    size_t open = closedLate.size();
    for (const UniqueFd& connection : held) {
        open += stillOpen(connection.get()) ? 1 : 0;
    }
    if (how == "trickle") {
        keepSendingUntilKilled(held, open, {0});
    }
    if (how == "calls") {
        keepSendingUntilKilled(held, open, callFrame(1));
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

// One call in raw frames, its reply read into `reply`: whether it was
// answered OK. A connection passed on starts with its home's
// introduction, which is passed over.
bool callRaw(int socket, uint32_t code, uint64_t callId, ipc::Frame* reply) {
    const ipc::CallHeader header{code, 0, callId, 0};
    ipc::FrameReceiver receiver(ipc::kMaxReplyPayload);
    ipc::ReplyLayout layout;
    if (ipc::sendFrameBlocking(socket, FrameType::kTransaction, {{&header, sizeof(header)}}) !=
        OK) {
        return false;
    }
    do {
        if (ipc::receiveFrameBlocking(socket, receiver, reply) != OK) {
            return false;
        }
    } while (reply->type == FrameType::kIntroduce);
    return ipc::readReplyLayout(*reply, &layout) && layout.header.status == OK;
}

// In raw frames: the library would take the connections a process passes
// on again and again for the one reference they are, and keep one.
int passed(size_t count, const char* name, uint32_t code) {
    const UniqueFd manager = connectToManager();
    ipc::FrameReceiver managerReplies(ipc::kMaxManagerReply);
    const UniqueFd service = lookUp(manager.get(), managerReplies, name);
    if (!service.valid()) {
        return 1;
    }
    std::vector<UniqueFd> held;
    for (size_t i = 0; i < count; ++i) {
        ipc::Frame reply;
        if (callRaw(service.get(), code, i + 1, &reply) && reply.fds.size() == 1) {
            held.push_back(std::move(reply.fds[0]));
        }
    }
    size_t answering = 0;
    for (const UniqueFd& reference : held) {
        ipc::Frame reply;
        answering += callRaw(reference.get(), 2, 1, &reply) ? 1 : 0;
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
