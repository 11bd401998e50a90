// One peer of the service manager sends whatever the input says, in process:
// the manager never crashes, and what another peer registered stays its own
// and keeps being served.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"
#include "ipc_limits.h"
#include "manager.h"

namespace quorlin::fuzz {
namespace {

using ipc::Frame;
using ipc::FrameReceiver;
using ipc::FrameType;
using ipc::UniqueFd;
using manager::Manager;
using manager::PeerId;

constexpr uid_t kOwnUid = 1000;
// Types a peer may send, types only the manager sends, and some that no one does.
constexpr uint16_t kFrameTypes[] = {1, 2, 3, 16, 17, 18, 19, 32, 33, 0, 4, 0xFFFF, 5};
constexpr uid_t kFuzzedUids[] = {0, kOwnUid, 4242};
// How often the manager gets to run at the end, so that it has read and
// answered everything the peers sent.
constexpr int kSettleRounds = 16;

// The test's end of a connection the manager holds.
struct Peer {
    UniqueFd socket;
    PeerId id = 0;
    FrameReceiver receiver{ipc::kMaxManagerReply};
};

Peer connect(Manager& manager, uid_t uid, pid_t pid) {
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0);
    Peer peer;
    peer.id = manager.addPeer(UniqueFd(ends[0]), ucred{pid, uid, 0});
    peer.socket.reset(ends[1]);
    return peer;
}

std::vector<uint8_t> nameRequest(std::u16string_view name) {
    Parcel payload;
    payload.writeString16(name);
    return {payload.data(), payload.data() + payload.dataSize()};
}

// Writes one frame, with a descriptor when asked; false when the socket
// takes no more (the manager has stopped reading this peer).
bool writeFrame(int socket, uint16_t type, const uint8_t* payload, size_t size, bool withFd) {
    ipc::FrameHeader header{static_cast<uint32_t>(size), type, static_cast<uint16_t>(withFd)};
    std::vector<uint8_t> bytes(sizeof(header) + size);
    std::memcpy(bytes.data(), &header, sizeof(header));
    if (size > 0) {
        std::memcpy(bytes.data() + sizeof(header), payload, size);
    }
    const iovec piece{bytes.data(), bytes.size()};
    UniqueFd passed;
    if (withFd) {
        passed.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    const int fd = passed.get();
    return ipc::sendMessage(socket, &piece, 1, &fd, withFd ? 1 : 0, MSG_DONTWAIT) > 0;
}

// Reads and discards what the manager sent, closing passed descriptors, as
// a service that keeps up with its connection does.
void drain(Peer& peer) {
    while (peer.receiver.receive(peer.socket.get()) == OK) {
        Frame frame;
        while (peer.receiver.next(&frame) == OK) {
        }
    }
}

// Sends one request and runs the manager until the answer is in.
status_t request(Manager& manager, Peer& peer, Peer& service, FrameType type,
                 std::u16string_view name, Parcel* reply, UniqueFd* passed) {
    const std::vector<uint8_t> payload = nameRequest(name);
    FUZZ_CHECK(writeFrame(peer.socket.get(), static_cast<uint16_t>(type), payload.data(),
                          payload.size(), false));
    for (int round = 0; round < 64; ++round) {
        manager.pollOnce(0);
        if (&service != &peer) {
            drain(service);
        }
        if (peer.receiver.receive(peer.socket.get()) == DEAD_OBJECT) {
            return DEAD_OBJECT;
        }
        Frame frame;
        const status_t status = peer.receiver.next(&frame);
        if (status == NOT_ENOUGH_DATA) {
            continue;
        }
        FUZZ_CHECK(status == OK);
        FUZZ_CHECK(reply->setData(frame.payload, frame.size) == OK);
        *passed = frame.takeFd();
        return OK;
    }
    return TIMED_OUT;
}

// Plays the input as what one peer sends: frames with any type, length and
// payload, ready-made requests, raw bytes, and pauses that let the manager
// run (reading the answers or leaving them unread).
void playInput(InputReader& input, Manager& manager, Peer& fuzzed, Peer& owner) {
    bool writable = true;
    while (!input.done()) {
        const uint8_t operation = input.byte();
        size_t size = 0;
        switch (operation % 4) {
            case 0: {
                const uint8_t* raw = input.take(input.byte(), &size);
                writable = writable && send(fuzzed.socket.get(), raw, size, MSG_NOSIGNAL) >= 0;
                break;
            }
            case 1: {
                const uint16_t type = kFrameTypes[input.byte() % std::size(kFrameTypes)];
                const bool withFd = (operation & 0x80) != 0;
                const uint8_t* payload = input.take(input.word() % 1024, &size);
                writable = writable && writeFrame(fuzzed.socket.get(), type, payload, size, withFd);
                break;
            }
            case 2: {
                const uint16_t type = static_cast<uint16_t>(1 + input.byte() % 3);
                std::u16string name(input.byte() % 8, u'\0');
                for (char16_t& unit : name) {
                    unit = static_cast<char16_t>(u'a' + input.byte() % 4);
                }
                if ((operation & 0x80) != 0) {
                    name = u"alpha";  // someone else's name
                }
                const std::vector<uint8_t> payload = nameRequest(name);
                writable = writable && writeFrame(fuzzed.socket.get(), type, payload.data(),
                                                  payload.size(), false);
                break;
            }
            default:
                manager.pollOnce(0);
                drain(owner);
                if ((operation & 0x80) != 0) {
                    drain(fuzzed);
                }
                break;
        }
    }
}

void checkOwnerUntouched(const Manager& manager, PeerId owner) {
    FUZZ_CHECK(manager.registry().ownerOf(String16(u"alpha")) == owner);
    FUZZ_CHECK(manager.registry().ownerOf(String16(u"beta")) == owner);
    FUZZ_CHECK(manager.registry().countOf(owner) == 2);
}

void run(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    const uid_t fuzzedUid = kFuzzedUids[input.byte() % std::size(kFuzzedUids)];
    manager::ManagerOptions options;
    options.ownUid = kOwnUid;
    options.maxConnections = 16;
    Manager manager(UniqueFd(), options);

    Peer owner = connect(manager, 0, 1);
    Peer checker = connect(manager, 65534, 3);
    for (const char16_t* name : {u"alpha", u"beta"}) {
        Parcel reply;
        UniqueFd none;
        FUZZ_CHECK(request(manager, owner, owner, FrameType::kRegister, name, &reply, &none) == OK);
        FUZZ_CHECK(reply.readInt32() == OK);
    }

    Peer fuzzed = connect(manager, fuzzedUid, 2);
    playInput(input, manager, fuzzed, owner);
    for (int round = 0; round < kSettleRounds; ++round) {
        manager.pollOnce(0);
        drain(owner);
    }
    checkOwnerUntouched(manager, owner.id);

    // Another peer is served as before: the owner's names are found and
    // listed, and a lookup hands over a connection to the owner.
    Parcel reply;
    UniqueFd passed;
    FUZZ_CHECK(request(manager, checker, owner, FrameType::kLookup, u"alpha", &reply, &passed) ==
               OK);
    FUZZ_CHECK(reply.readInt32() == OK && passed.valid());
    Parcel list;
    UniqueFd none;
    FUZZ_CHECK(request(manager, checker, owner, FrameType::kList, u"", &list, &none) == OK);
    FUZZ_CHECK(list.readInt32() == OK);

    // Once the peer is gone, so is everything it held.
    fuzzed.socket.reset();
    for (int round = 0; round < kSettleRounds && manager.peerCount() > 2; ++round) {
        manager.pollOnce(0);
        drain(owner);
    }
    FUZZ_CHECK(manager.peerCount() == 2);
    FUZZ_CHECK(manager.registry().size() == 2);
    checkOwnerUntouched(manager, owner.id);
}

}  // namespace
}  // namespace quorlin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorlin;
    // The manager's log lines would drown the fuzzer's own output.
    static fuzz::StringSink* const quiet = [] {
        auto* sink = new fuzz::StringSink;
        aerr.redirect(sink);
        return sink;
    }();
    const size_t before = fuzz::openDescriptors();
    fuzz::run(data, size);
    quiet->text.clear();
    FUZZ_CHECK(fuzz::openDescriptors() == before);
    return 0;
}
