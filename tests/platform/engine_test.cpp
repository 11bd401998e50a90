// The connection engine's accounts, connections and thread wake-ups,
// without a process around them.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "call_chain.h"
#include "connection.h"
#include "frame.h"
#include "user_accounts.h"

namespace {

using quorlin::OK;
using quorlin::WOULD_BLOCK;
using quorlin::ipc::Charge;
using quorlin::ipc::Connection;
using quorlin::ipc::FrameType;
using quorlin::ipc::UniqueFd;
using quorlin::ipc::Usage;
using quorlin::ipc::UserAccounts;

// Each user is held to its own quota, one user's use frees nothing of
// another's, an exempt user is counted but never held, and a peer's charge
// goes whole with it.
TEST(UserAccounts, EachUserIsHeldToItsOwnQuota) {
    UserAccounts accounts(
        Usage{.connections = 2, .descriptors = 4, .queuedBytes = 100, .names = 1, .objects = 3});
    accounts.exempt(0);
    const struct {
        const char* what;
        Usage more;
    } overs[] = {{"connections", {.connections = 3}},
                 {"descriptors", {.descriptors = 5}},
                 {"queued bytes", {.queuedBytes = 101}},
                 {"names", {.names = 2}},
                 {"objects", {.objects = 4}}};
    for (const auto& over : overs) {
        EXPECT_FALSE(accounts.allows(1000, over.more)) << over.what;
        EXPECT_TRUE(accounts.allows(0, over.more)) << over.what << ", root";
    }
    {
        Charge first(&accounts, 1000);
        first.add(Usage{.connections = 2});
        first.update(4, 100);
        EXPECT_FALSE(accounts.allows(1000, Usage{.connections = 1}));
        EXPECT_FALSE(accounts.allows(1000, Usage{.queuedBytes = 1}));
        EXPECT_TRUE(accounts.allows(1001, Usage{.connections = 2, .queuedBytes = 100}));
        first.update(1, 10);  // what it held shrank: room again
        EXPECT_TRUE(accounts.allows(1000, Usage{.descriptors = 3, .queuedBytes = 90}));
        EXPECT_EQ(accounts.total().descriptors, 1u);
    }
    EXPECT_EQ(accounts.usageOf(1000).connections, 0u) << "released whole with its peer";
    EXPECT_EQ(accounts.total().queuedBytes, 0u);
}

// A connection the loop is not told of is driven by its owner: frames it
// queues go out as the peer reads, whole and in order, with their
// descriptors; a peer that reads nothing holds what is queued, not more.
TEST(Connection, QueuesWhatThePeerDoesNotTakeAndSendsItInOrder) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    Connection writer(UniqueFd(ends[0]), 0);
    Connection reader(UniqueFd(ends[1]), 1 << 20);
    const std::vector<uint8_t> large(300'000, 7);
    const uint32_t small = 42;
    int passed[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, passed), 0);
    std::vector<UniqueFd> fds;
    fds.emplace_back(passed[0]);
    const UniqueFd kept(passed[1]);
    ASSERT_TRUE(writer.send(FrameType::kReply, {{large.data(), large.size()}}));
    ASSERT_TRUE(writer.send(FrameType::kTransaction, {{&small, sizeof(small)}}, std::move(fds)));
    EXPECT_FALSE(writer.output().empty()) << "the socket holds less than was sent";
    EXPECT_EQ(writer.flush(), WOULD_BLOCK);

    // Each frame as it came: its payload lasts only until the next read.
    struct Came {
        FrameType type;
        std::vector<uint8_t> bytes;
        size_t fds;
    };
    std::vector<Came> frames;
    while (frames.size() < 2) {
        ASSERT_NE(writer.flush(), quorlin::DEAD_OBJECT);
        const quorlin::status_t received = reader.receive();
        ASSERT_TRUE(received == OK || received == WOULD_BLOCK) << received;
        quorlin::ipc::Frame frame;
        while (reader.next(&frame) == OK) {
            frames.push_back(
                {frame.type, {frame.payload, frame.payload + frame.size}, frame.fds.size()});
            frame = quorlin::ipc::Frame();
        }
    }
    EXPECT_TRUE(writer.output().empty());
    EXPECT_EQ(frames[0].type, FrameType::kReply);
    EXPECT_EQ(frames[0].bytes, large);
    EXPECT_EQ(frames[0].fds, 0u);
    ASSERT_EQ(frames[1].type, FrameType::kTransaction);
    EXPECT_EQ(frames[1].fds, 1u) << "the descriptor came with its own frame";
    uint32_t value = 0;
    ASSERT_EQ(frames[1].bytes.size(), sizeof(value));
    std::memcpy(&value, frames[1].bytes.data(), sizeof(value));
    EXPECT_EQ(value, small);
    writer.close();
    EXPECT_FALSE(writer.valid());
}

// A waiting thread's wake-up: cleared once however often given, never
// made up by clearing, and a call handed over is still there to run after
// its wake-up was cleared.
TEST(ThreadWaker, AClearedWakeUpLeavesNothingSetAndLosesNoHandedCall) {
    std::thread([] {
        quorlin::ipc::ThreadWaker& waker = *quorlin::ipc::ThreadWaker::current();
        const auto isSet = [&] {
            pollfd event{waker.fd(), POLLIN, 0};
            return poll(&event, 1, 0) == 1;
        };
        waker.clearWake();
        EXPECT_FALSE(isSet());
        waker.wake();
        waker.wake();
        EXPECT_TRUE(isSet());
        waker.clearWake();
        EXPECT_FALSE(isSet());
        int ran = 0;
        waker.hand([&ran] { ++ran; });
        waker.clearWake();
        EXPECT_FALSE(isSet());
        waker.runWaiting();
        EXPECT_EQ(ran, 1);
    }).join();
}

}  // namespace
