// The manager in process, driven through raw sockets: what each request
// gets, and what a peer that breaks the protocol does to the others.
#include "manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ipc_limits.h"
#include "process_usage.h"
#include "tool_runner.h"
#include "unix_socket.h"

namespace quorlin::manager {
namespace {

using ipc::Frame;
using ipc::FrameReceiver;
using ipc::FrameType;
using ipc::UniqueFd;
using quorlin::testing::cpuTicks;

// One end of a connection the manager holds as a peer.
struct RawPeer {
    UniqueFd socket;
    FrameReceiver receiver{ipc::kMaxManagerReply};
};

class ManagerTest : public ::testing::Test {
  protected:
    ManagerTest() : manager(UniqueFd(), options()) {}

    static ManagerOptions options() {
        ManagerOptions options;
        options.ownUid = 1000;
        options.allowedUids = {2000};
        options.maxConnections = 64;
        return options;
    }

    RawPeer connect(uid_t uid, pid_t pid) {
        int ends[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        manager.addPeer(UniqueFd(ends[0]), ucred{pid, uid, 0});
        RawPeer peer;
        peer.socket.reset(ends[1]);
        return peer;
    }

    void send(RawPeer& peer, FrameType type, const Parcel& payload) {
        ASSERT_EQ(
            ipc::sendFrameBlocking(peer.socket.get(), type, {{payload.data(), payload.dataSize()}}),
            OK);
    }

    // Lets the manager work until the peer has a frame (or its end) to read.
    status_t receive(RawPeer& peer, Frame* frame) {
        for (int round = 0; round < 200; ++round) {
            const status_t status = peer.receiver.next(frame);
            if (status != NOT_ENOUGH_DATA) {
                return status;
            }
            manager.pollOnce(5);
            pollfd ready{peer.socket.get(), POLLIN, 0};
            if (poll(&ready, 1, 0) == 1) {
                if (const status_t received = peer.receiver.receive(peer.socket.get());
                    received != OK) {
                    return received;
                }
            }
        }
        return TIMED_OUT;
    }

    // Sends a request with one string and returns the reply's status.
    status_t request(RawPeer& peer, FrameType type, const String16& text,
                     UniqueFd* passed = nullptr) {
        Parcel payload;
        payload.writeString16(text);
        send(peer, type, payload);
        Frame frame;
        if (const status_t status = receive(peer, &frame); status != OK) {
            return status;
        }
        Parcel reply;
        EXPECT_EQ(reply.setData(frame.payload, frame.size), OK);
        if (passed != nullptr) {
            *passed = frame.takeFd();
        }
        return reply.readInt32();
    }

    testing::OutputCapture log;  // the manager's lines on aerr
    Manager manager;
};

TEST_F(ManagerTest, ALookupPassesConnectedEndsWithTheCallersIdentity) {
    RawPeer service = connect(1000, 10);
    RawPeer client = connect(4321, 20);
    EXPECT_EQ(request(service, FrameType::kRegister, String16("alpha")), OK);

    UniqueFd clientEnd;
    EXPECT_EQ(request(client, FrameType::kLookup, String16("alpha"), &clientEnd), OK);
    ASSERT_TRUE(clientEnd.valid());

    Frame incoming;
    ASSERT_EQ(receive(service, &incoming), OK);
    ASSERT_EQ(incoming.type, FrameType::kIncoming);
    ASSERT_TRUE(!incoming.fds.empty());
    Parcel who;
    ASSERT_EQ(who.setData(incoming.payload, incoming.size), OK);
    EXPECT_EQ(who.readString16(), String16("alpha"));
    EXPECT_EQ(who.readInt32(), 4321);
    EXPECT_EQ(who.readInt32(), 20);

    ASSERT_EQ(write(clientEnd.get(), "hi", 2), 2);
    char got[2];
    ASSERT_EQ(read(incoming.firstFd(), got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    EXPECT_EQ(log.err(), "quorlin-servicemanager: registered \"alpha\" (uid 1000, pid 10)\n");
}

TEST_F(ManagerTest, OnlyRootTheOwnUserAndAllowedUsersMayRegister) {
    struct Case {
        uid_t uid;
        status_t expected;
    };
    std::vector<RawPeer> peers;  // names live as long as their connections
    for (const Case& c : {Case{0, OK}, Case{1000, OK}, Case{2000, OK},
                          Case{3000, PERMISSION_DENIED}, Case{65534, PERMISSION_DENIED}}) {
        RawPeer& peer = peers.emplace_back(connect(c.uid, 1));
        const std::string name = std::string("s").append(std::to_string(c.uid));
        EXPECT_EQ(request(peer, FrameType::kRegister, String16(name.c_str())), c.expected) << c.uid;
    }
    EXPECT_NE(log.err().find("refused \"s3000\" to uid 3000, pid 1: PERMISSION_DENIED\n"),
              std::string::npos);
    RawPeer anyone = connect(65534, 2);
    EXPECT_EQ(request(anyone, FrameType::kLookup, String16("s3000")), NAME_NOT_FOUND);
    UniqueFd passed;
    EXPECT_EQ(request(anyone, FrameType::kLookup, String16("s2000"), &passed), OK);
}

TEST_F(ManagerTest, NamesLeaveWithTheirConnection) {
    RawPeer first = connect(0, 1);
    RawPeer second = connect(0, 2);
    EXPECT_EQ(request(first, FrameType::kRegister, String16("alpha")), OK);
    EXPECT_EQ(request(first, FrameType::kRegister, String16("beta")), OK);
    EXPECT_EQ(request(second, FrameType::kRegister, String16("gamma")), OK);
    EXPECT_EQ(request(second, FrameType::kRegister, String16("alpha")), ALREADY_EXISTS);
    first.socket.reset();
    manager.pollOnce(50);
    EXPECT_EQ(manager.registry().size(), 1u);
    EXPECT_EQ(manager.peerCount(), 1u);
    EXPECT_NE(log.err().find("\"alpha\" left (uid 0, pid 1)\n"), std::string::npos);
    EXPECT_EQ(request(second, FrameType::kRegister, String16("alpha")), OK);
}

// The tables of peers grow with a burst of them; once it has gone and the
// manager is idle, they are sized for the peers still there.
TEST_F(ManagerTest, TablesSizedForABurstOfPeersShrinkOnceItHasGone) {
    RawPeer stays = connect(0, 1);
    EXPECT_EQ(request(stays, FrameType::kRegister, String16("alpha")), OK);
    const size_t before = manager.tableCapacity();
    std::vector<RawPeer> burst;
    for (pid_t pid = 100; pid < 160; ++pid) {
        burst.push_back(connect(4321, pid));
    }
    ASSERT_GT(manager.tableCapacity(), 4 * before) << "the burst grew no table";
    burst.clear();
    for (int round = 0; round < 200 && manager.peerCount() > 1; ++round) {
        manager.pollOnce(50);
    }
    ASSERT_EQ(manager.peerCount(), 1u);
    manager.pollOnce(0);  // nothing left to handle: idle
    EXPECT_LE(manager.tableCapacity(), before);
    // Still served from the smaller tables.
    RawPeer client = connect(4321, 2);
    UniqueFd passed;
    EXPECT_EQ(request(client, FrameType::kLookup, String16("alpha"), &passed), OK);
}

struct Garbage {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* logged;
};

// What ctest shows for each case.
void PrintTo(const Garbage& garbage, std::ostream* out) {
    *out << garbage.what;
}

std::vector<uint8_t> frameBytes(uint32_t size, uint16_t type, uint16_t fds,
                                const std::vector<uint8_t>& payload) {
    ipc::FrameHeader header{size, type, fds};
    std::vector<uint8_t> bytes(sizeof(header) + payload.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof(header));
    return bytes;
}

std::vector<uint8_t> nameRequest(uint16_t type, const char* name, bool trailing = false) {
    Parcel payload;
    payload.writeString16(String16(name));
    if (trailing) {
        payload.writeInt32(1);
    }
    return frameBytes(static_cast<uint32_t>(payload.dataSize()), type, 0,
                      std::vector<uint8_t>(payload.data(), payload.data() + payload.dataSize()));
}

// A shared lookup of `count` names.
std::vector<uint8_t> sharedLookup(size_t count) {
    Parcel payload;
    for (size_t i = 0; i < count; ++i) {
        payload.writeString16(String16("a"));
    }
    return frameBytes(static_cast<uint32_t>(payload.dataSize()), 5, 0,
                      std::vector<uint8_t>(payload.data(), payload.data() + payload.dataSize()));
}

class ManagerGarbage : public ManagerTest, public ::testing::WithParamInterface<Garbage> {};

// A peer that breaks the protocol is dropped with one line; what others
// registered stays, and they are served as before.
TEST_P(ManagerGarbage, DropsOnlyThePeerThatSentIt) {
    RawPeer service = connect(0, 1);
    ASSERT_EQ(request(service, FrameType::kRegister, String16("alpha")), OK);
    RawPeer bad = connect(0, 66);
    ASSERT_EQ(write(bad.socket.get(), GetParam().bytes.data(), GetParam().bytes.size()),
              static_cast<ssize_t>(GetParam().bytes.size()));
    Frame frame;
    EXPECT_EQ(receive(bad, &frame), DEAD_OBJECT) << GetParam().what;
    EXPECT_NE(log.err().find(std::string("dropped uid 0, pid 66: ") + GetParam().logged + "\n"),
              std::string::npos)
        << log.err();
    EXPECT_EQ(manager.registry().size(), 1u);
    RawPeer client = connect(0, 3);
    UniqueFd passed;
    EXPECT_EQ(request(client, FrameType::kLookup, String16("alpha"), &passed), OK);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ManagerGarbage,
    ::testing::Values(
        Garbage{"an unknown frame type", frameBytes(0, 99, 0, {}), "unknown frame type 99"},
        Garbage{"a reply type", frameBytes(0, 33, 0, {}), "unknown frame type 33"},
        Garbage{"an oversized length", frameBytes(0xFFFFFFFF, 2, 0, {}), "oversized frame"},
        Garbage{"just over the request limit", frameBytes(4097, 2, 0, {}), "oversized frame"},
        Garbage{"a claimed descriptor", frameBytes(0, 2, 1, {}), "malformed frame"},
        Garbage{"a payload that is no parcel", frameBytes(4, 2, 0, {9, 9, 9, 9}),
                "malformed request"},
        Garbage{"a lookup without a name", frameBytes(0, 2, 0, {}), "malformed request"},
        Garbage{"a register with more than a name", nameRequest(1, "x", true), "malformed request"},
        Garbage{"a shared lookup of no name", sharedLookup(0), "malformed request"},
        Garbage{"a shared lookup of too many names", sharedLookup(ipc::kMaxBatchLookups + 1),
                "malformed request"}));

TEST_F(ManagerTest, AHalfFrameStallsNoOne) {
    RawPeer slow = connect(0, 5);
    const std::vector<uint8_t> half = nameRequest(2, "alpha");
    ASSERT_EQ(write(slow.socket.get(), half.data(), half.size() / 2),
              static_cast<ssize_t>(half.size() / 2));
    RawPeer other = connect(0, 6);
    EXPECT_EQ(request(other, FrameType::kRegister, String16("beta")), OK);
    EXPECT_EQ(manager.peerCount(), 2u);
}

// A service that never reads its connection gets a bounded number of
// passes; lookups past that fail by name, and other services do not notice.
TEST_F(ManagerTest, PassesWaitingForAServiceAreBounded) {
    RawPeer hung = connect(0, 7);
    RawPeer healthy = connect(0, 8);
    ASSERT_EQ(request(hung, FrameType::kRegister, String16("hung")), OK);
    ASSERT_EQ(request(healthy, FrameType::kRegister, String16("healthy")), OK);
    RawPeer client = connect(0, 9);
    int granted = 0;
    status_t status = OK;
    while (status == OK && granted < 100000) {
        UniqueFd passed;
        status = request(client, FrameType::kLookup, String16("hung"), &passed);
        granted += status == OK ? 1 : 0;
    }
    EXPECT_EQ(status, WOULD_BLOCK);
    EXPECT_GE(granted, static_cast<int>(ipc::kMaxPendingPasses));
    UniqueFd passed;
    EXPECT_EQ(request(client, FrameType::kLookup, String16("healthy"), &passed), OK);
}

// A batch lookup passes one service all its connections in one frame, in
// the order asked, each end paired with the caller's; and what is passed
// in batches counts toward the service's bound on unread passes.
TEST_F(ManagerTest, ABatchLookupPassesAServiceItsConnectionsInOneFrame) {
    RawPeer service = connect(0, 10);
    RawPeer client = connect(4321, 20);
    const std::vector<std::string> names = {"b", "a", "c"};
    for (const std::string& name : names) {
        ASSERT_EQ(request(service, FrameType::kRegister, String16(name.c_str())), OK);
    }
    Parcel batch;
    for (const std::string& name : names) {
        batch.writeString16(String16(name.c_str()));
    }
    send(client, FrameType::kLookupBatch, batch);
    Frame answer;
    ASSERT_EQ(receive(client, &answer), OK);
    ASSERT_EQ(answer.fds.size(), names.size());
    Frame incoming;
    ASSERT_EQ(receive(service, &incoming), OK);
    ASSERT_EQ(incoming.type, FrameType::kIncomingBatch);
    ASSERT_EQ(incoming.fds.size(), names.size());
    Parcel who;
    ASSERT_EQ(who.setData(incoming.payload, incoming.size), OK);
    EXPECT_EQ(who.readInt32(), 4321);
    EXPECT_EQ(who.readInt32(), 20);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(who.readString16(), String16(names[i].c_str()));
        ASSERT_EQ(write(answer.fds[i].get(), &i, 1), 1);
        char got = -1;
        ASSERT_EQ(read(incoming.fds[i].get(), &got, 1), 1);
        EXPECT_EQ(got, static_cast<char>(i)) << names[i];
    }

    // The service reads nothing more: batches that do not divide the bound
    // get exactly the bound, not the bound rounded up to a whole batch.
    size_t granted = 0;
    for (int round = 0; round < 4; ++round) {
        Parcel many;
        for (int i = 0; i < 30; ++i) {
            many.writeString16(String16("a"));
        }
        send(client, FrameType::kLookupBatch, many);
        Frame reply;
        ASSERT_EQ(receive(client, &reply), OK);
        granted += reply.fds.size();
    }
    EXPECT_EQ(granted, ipc::kMaxPendingPasses);
}

// A shared lookup makes one connection per service it finds, whatever
// number of its names were asked, and numbers them on it in the order
// asked; each service learns its names and its caller in one frame.
TEST_F(ManagerTest, ASharedLookupMakesOneConnectionPerService) {
    RawPeer first = connect(0, 10);
    RawPeer second = connect(0, 11);
    for (const char* name : {"a1", "a2"}) {
        ASSERT_EQ(request(first, FrameType::kRegister, String16(name)), OK);
    }
    ASSERT_EQ(request(second, FrameType::kRegister, String16("b1")), OK);
    RawPeer client = connect(4321, 20);
    Parcel batch;
    for (const char* name : {"a2", "b1", "none", "a1"}) {
        batch.writeString16(String16(name));
    }
    send(client, FrameType::kLookupShared, batch);
    Frame answer;
    ASSERT_EQ(receive(client, &answer), OK);
    ASSERT_EQ(answer.type, FrameType::kLookupSharedReply);
    ASSERT_EQ(answer.fds.size(), 2u);
    Parcel reply;
    ASSERT_EQ(reply.setData(answer.payload, answer.size), OK);
    // Status, connection, number: a2 and a1 share the first connection.
    const std::vector<int32_t> expected = {OK, 0, 1, OK, 1, 1, NAME_NOT_FOUND, OK, 0, 2};
    for (const int32_t value : expected) {
        EXPECT_EQ(reply.readInt32(), value);
    }
    EXPECT_TRUE(reply.atEnd());

    const struct {
        RawPeer* service;
        std::vector<const char*> names;
    } services[] = {{&first, {"a2", "a1"}}, {&second, {"b1"}}};
    for (size_t i = 0; i < std::size(services); ++i) {
        Frame incoming;
        ASSERT_EQ(receive(*services[i].service, &incoming), OK);
        ASSERT_EQ(incoming.type, FrameType::kIncomingShared);
        ASSERT_EQ(incoming.fds.size(), 1u);
        Parcel who;
        ASSERT_EQ(who.setData(incoming.payload, incoming.size), OK);
        EXPECT_EQ(who.readInt32(), 4321);
        EXPECT_EQ(who.readInt32(), 20);
        for (const char* name : services[i].names) {
            EXPECT_EQ(who.readString16(), String16(name));
        }
        EXPECT_TRUE(who.atEnd());
        ASSERT_EQ(write(answer.fds[i].get(), &i, 1), 1);
        char got = -1;
        ASSERT_EQ(read(incoming.fds[0].get(), &got, 1), 1);
        EXPECT_EQ(got, static_cast<char>(i)) << "the caller's end " << i << " leads to its service";
    }
}

// A client held because its user's service has not read its passes goes
// on once the service has read them, though the service tells the manager
// nothing: the user's count is looked at again, not only the client's.
TEST_F(ManagerTest, AHeldClientGoesOnOnceItsUsersServiceHasRead) {
    RawPeer service = connect(2000, 7);
    RawPeer client = connect(2000, 8);
    ASSERT_EQ(request(service, FrameType::kRegister, String16("mine")), OK);
    status_t status = OK;
    for (int lookups = 0; status == OK && lookups < 1000; ++lookups) {
        UniqueFd passed;
        status = request(client, FrameType::kLookup, String16("mine"), &passed);
    }
    ASSERT_EQ(status, TIMED_OUT) << "the user's share of passes in flight holds the client";
    Frame incoming;
    while (receive(service, &incoming) == OK) {
    }
    Frame answer;
    EXPECT_EQ(receive(client, &answer), OK);
}

// In a child process: a manager started with every descriptor taken but
// the two its loop needs, so that it has no spare to turn peers away with.
// It says so on `ready`, and frees a few descriptors once `freeing` is
// readable.
[[noreturn]] void runWithoutDescriptors(UniqueFd listener, int ready, int freeing) {
    const rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        taken.push_back(fd);
    }
    for (int i = 0; i < 2 && !taken.empty(); ++i) {
        close(taken.back());
        taken.pop_back();
    }
    ManagerOptions options;
    options.ownUid = geteuid();
    options.maxConnections = 16;
    Manager manager(std::move(listener), options);
    [[maybe_unused]] const ssize_t told = write(ready, "r", 1);
    fcntl(freeing, F_SETFL, O_NONBLOCK);
    for (;;) {
        manager.pollOnce(20);
        char byte;
        if (read(freeing, &byte, 1) == 1) {
            // The spare pair, the spare and the waiting peer take one each.
            for (int i = 0; i < 8 && !taken.empty(); ++i) {
                close(taken.back());
                taken.pop_back();
            }
        }
    }
}

// Out of descriptors with no spare to turn a peer away with, the manager
// leaves its listener alone for a moment at a time rather than spin on it,
// and takes the waiting peer once descriptors are free.
TEST(ManagerAccepting, OutOfDescriptorsItWaitsWithoutSpinningAndAcceptsOnceSomeAreFree) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own, which this test takes";
#endif
    char pattern[] = "/tmp/quorlin-accept.XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string path = folder + "/manager.sock";
    UniqueFd listener;
    ASSERT_EQ(ipc::listenUnix(path, 0600, &listener), 0);
    int ready[2];
    int freeing[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(freeing, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        runWithoutDescriptors(std::move(listener), ready[1], freeing[0]);
    }
    listener.reset();
    close(ready[1]);
    close(freeing[0]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    UniqueFd waiting;
    ASSERT_EQ(ipc::connectUnix(path, &waiting), 0);  // in the backlog, where it stays
    // A loop that waits uses next to nothing of a second; one that spins,
    // however loaded the machine, a good part of it.
    const long before = cpuTicks(child);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpuTicks(child) - before, sysconf(_SC_CLK_TCK) / 20) << "the manager spins";

    ASSERT_EQ(write(freeing[1], "f", 1), 1);
    Parcel lookup;
    lookup.writeString16(String16("nobody"));
    ASSERT_EQ(ipc::sendFrameBlocking(waiting.get(), FrameType::kLookup,
                                     {{lookup.data(), lookup.dataSize()}}),
              OK);
    pollfd answered{waiting.get(), POLLIN, 0};
    EXPECT_EQ(poll(&answered, 1, 10000), 1) << "the waiting peer was never taken";
    FrameReceiver receiver(ipc::kMaxManagerReply);
    Frame frame;
    ASSERT_EQ(ipc::receiveFrameBlocking(waiting.get(), receiver, &frame), OK);
    Parcel reply;
    ASSERT_EQ(reply.setData(frame.payload, frame.size), OK);
    EXPECT_EQ(reply.readInt32(), NAME_NOT_FOUND);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(freeing[1]);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorlin::manager
