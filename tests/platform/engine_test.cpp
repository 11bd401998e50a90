// The connection engine's accounts, connections and thread wake-ups,
// without a process around them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_chain.h"
#include "connection.h"
#include "frame.h"
#include "remote_binder.h"
#include "user_accounts.h"

namespace {

using quorlin::DEAD_OBJECT;
using quorlin::OK;
using quorlin::Parcel;
using quorlin::status_t;
using quorlin::WOULD_BLOCK;
using quorlin::ipc::CallChannel;
using quorlin::ipc::Charge;
using quorlin::ipc::Connection;
using quorlin::ipc::Frame;
using quorlin::ipc::FrameReceiver;
using quorlin::ipc::FrameType;
using quorlin::ipc::UniqueFd;
using quorlin::ipc::Usage;
using quorlin::ipc::UserAccounts;

// The system call that the thread `id` of this process is blocked in; -1
// while it runs. How a test waits for a thread to be where it means it to.
long blockedIn(pid_t id) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/syscall");
    std::string first;
    in >> first;
    return first.empty() || first == "running" ? -1 : std::stol(first);
}

// Whether `happened` comes true; false only after a guard that keeps a
// failure from hanging the suite.
template <typename Predicate>
bool eventually(Predicate happened) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!happened()) {
        if (std::chrono::steady_clock::now() > guard) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Whether the thread `id` (0 until it has started) blocks in `call`.
bool waitUntilBlockedIn(const std::atomic<pid_t>& id, long call) {
    return eventually([&] { return id != 0 && blockedIn(id) == call; });
}

// Whether the thread `id`, the only caller, comes to wait on the socket: in
// the read itself, or in poll once this process serves objects (as it does
// after any test before that served some).
bool waitUntilReading(const std::atomic<pid_t>& id) {
    return eventually([&] {
        const long call = id == 0 ? -1 : blockedIn(id);
        return call == SYS_recvmsg || call == SYS_poll;
    });
}

// The next frame that comes to `fd`; false when none does (a guard keeps a
// failure from hanging the suite).
bool nextFrame(int fd, FrameReceiver& receiver, Frame* frame) {
    while (receiver.next(frame) != OK) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 30000) != 1 || receiver.receive(fd) != OK) {
            return false;
        }
    }
    return true;
}

// The header of the next call that comes to `fd`; call id 0 when none does.
quorlin::ipc::CallHeader nextCall(int fd, FrameReceiver& receiver) {
    quorlin::ipc::CallHeader call{};
    if (Frame frame; nextFrame(fd, receiver, &frame)) {
        std::memcpy(&call, frame.payload, sizeof(call));
    }
    return call;
}

// Answers the call `callId` with an empty parcel, or `payload`.
void answer(int fd, uint64_t callId, const Parcel& payload = Parcel()) {
    const quorlin::ipc::ReplyHeader header{callId, OK, 0};
    quorlin::ipc::FrameSender out;
    ASSERT_TRUE(out.send(fd, FrameType::kReply,
                         {{&header, sizeof(header)}, {payload.data(), payload.dataSize()}},
                         std::vector<UniqueFd>{}));
    while (!out.empty()) {
        pollfd room{fd, POLLOUT, 0};
        ASSERT_EQ(poll(&room, 1, 30000), 1) << "no one reads the reply";
        out.flush(fd);
    }
}

// A channel, and the far end of its socket, which a test plays.
struct ChannelPair {
    ChannelPair() {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        farEnd.reset(ends[1]);
        channel = std::make_shared<CallChannel>(UniqueFd(ends[0]));
    }
    UniqueFd farEnd;
    std::shared_ptr<CallChannel> channel;
    FrameReceiver receiver{quorlin::ipc::kMaxPeerPayload};
};

// A thread that makes one call of `bytes` on `channel` within `deadline`,
// its objects `handed` numbered on `numberedOn`; its thread id in `id`.
std::thread caller(CallChannel& channel, size_t bytes, std::atomic<pid_t>* id,
                   std::atomic<status_t>* status,
                   std::vector<quorlin::ipc::HandedObject> handed = {},
                   const quorlin::ipc::ServedConnection* numberedOn = nullptr,
                   quorlin::ipc::Deadline deadline = std::nullopt) {
    return std::thread(
        [&channel, bytes, id, status, handed = std::move(handed), numberedOn, deadline] {
            *id = static_cast<pid_t>(syscall(SYS_gettid));
            Parcel data;
            data.writeByteArray(std::vector<uint8_t>(bytes));
            Parcel reply;
            bool sent = false;
            *status = channel.call(1, 0, 0, handed, numberedOn, data, {}, deadline, &reply, &sent);
        });
}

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

// A reader wakes a waiter after letting go of the channel's lock, when the
// waiter's thread may have ended: its waker outlives it, descriptor open,
// and serves the next thread rather than a descriptor closed and reused.
TEST(ThreadWaker, OutlivesItsThreadAndServesTheNext) {
    quorlin::ipc::ThreadWaker* first = nullptr;
    std::thread([&first] { first = quorlin::ipc::ThreadWaker::current(); }).join();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(fcntl(first->fd(), F_GETFD), -1);
    first->wake();  // late, for the thread that ended
    quorlin::ipc::ThreadWaker* next = nullptr;
    std::thread([&next] { next = quorlin::ipc::ThreadWaker::current(); }).join();
    EXPECT_EQ(next, first);
}

// Releases never wait for room, and none is lost for it: those that the
// socket had no room for go out once it has some, though no other frame
// comes to bring them.
TEST(CallChannel, ReleasesTheSocketHadNoRoomForGoOutOnceItHas) {
    ChannelPair pair;
    const int least = 1;  // the kernel's least: a few frames fill it
    ASSERT_EQ(setsockopt(pair.channel->socket(), SOL_SOCKET, SO_SNDBUF, &least, sizeof(least)), 0);
    constexpr uint64_t kReleases = 1000;
    for (uint64_t object = 1; object <= kReleases; ++object) {
        pair.channel->release(object, 1);
    }
    uint64_t released = 0;
    uint64_t frames = 0;
    for (Frame frame; released < kReleases; ++frames) {
        ASSERT_TRUE(nextFrame(pair.farEnd.get(), pair.receiver, &frame))
            << released << " of " << kReleases << " came";
        ASSERT_EQ(frame.type, FrameType::kRelease);
        for (size_t at = 0; at + sizeof(quorlin::ipc::ReleasedObject) <= frame.size;
             at += sizeof(quorlin::ipc::ReleasedObject)) {
            quorlin::ipc::ReleasedObject record;
            std::memcpy(&record, frame.payload + at, sizeof(record));
            released += record.count;
        }
    }
    EXPECT_EQ(released, kReleases);
    EXPECT_LT(frames, kReleases);  // the socket did fill: some went out together
}

// A call whose bound passed halfway through its frame ends what the
// connection writes: a release sent after it would be read as the rest of
// that call.
TEST(CallChannel, NothingFollowsAFrameCutShort) {
    ChannelPair pair;
    std::thread([&] {
        quorlin::Parcel data;
        data.writeByteArray(std::vector<uint8_t>(1 << 20));  // more than the socket holds
        quorlin::Parcel reply;
        bool sent = false;
        EXPECT_EQ(pair.channel->call(1, 0, 0, {}, nullptr, data, {},
                                     quorlin::ipc::Clock::now() + std::chrono::milliseconds(50),
                                     &reply, &sent),
                  quorlin::TIMED_OUT);
    }).join();
    pair.channel->release(1, 1);
    // Read to the end, which comes: the connection writes no more.
    std::vector<uint8_t> bytes(1 << 16);
    for (;;) {
        pollfd readable{pair.farEnd.get(), POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 30000), 1) << "no end to the stream";
        const ssize_t got = read(pair.farEnd.get(), bytes.data(), bytes.size());
        ASSERT_GE(got, 0);
        if (got == 0) {
            break;
        }
    }
}

// The reading is handed, as its reader's reply comes, to a caller that
// waits, never to one still writing its call: that one reads nothing
// until its call is out, which may wait for the far end, which writes no
// more while the reply of the caller that waits is not read.
TEST(CallChannel, TheReadingGoesToACallerThatWaitsNotOneStillWriting) {
    ChannelPair pair;
    std::atomic<pid_t> reader{0}, waiter{0}, writer{0};
    std::atomic<status_t> readerStatus{-1}, waiterStatus{-1}, writerStatus{-1};
    std::thread first = caller(*pair.channel, 16, &reader, &readerStatus);
    const uint64_t readerCall = nextCall(pair.farEnd.get(), pair.receiver).callId;
    ASSERT_TRUE(waitUntilReading(reader));  // leads the reading
    std::thread second = caller(*pair.channel, 16, &waiter, &waiterStatus);
    const uint64_t waiterCall = nextCall(pair.farEnd.get(), pair.receiver).callId;
    ASSERT_TRUE(waitUntilBlockedIn(waiter, SYS_poll));                           // waits to be told
    std::thread third = caller(*pair.channel, 1 << 20, &writer, &writerStatus);  // fills the socket
    ASSERT_TRUE(waitUntilBlockedIn(writer, SYS_sendmsg));
    answer(pair.farEnd.get(), readerCall);
    first.join();
    Parcel large;
    large.writeByteArray(std::vector<uint8_t>(900 * 1024));  // more than the socket holds
    answer(pair.farEnd.get(), waiterCall, large);
    second.join();
    EXPECT_EQ(waiterStatus.load(), OK);
    answer(pair.farEnd.get(), nextCall(pair.farEnd.get(), pair.receiver).callId);
    third.join();
    EXPECT_EQ(readerStatus.load(), OK);
    EXPECT_EQ(writerStatus.load(), OK);
}

// A reply to a call given up on is read though no caller waits: a far end
// reads no more of a connection while its replies wait to be written, so a
// call written next, larger than the socket holds, would wait for good.
TEST(CallChannel, AReplyToACallGivenUpOnIsReadThoughNoCallerWaits) {
    ChannelPair pair;
    std::atomic<pid_t> id{0};
    std::atomic<status_t> status{-1};
    std::thread first = caller(*pair.channel, 16, &id, &status, {}, nullptr,
                               quorlin::ipc::Clock::now() + std::chrono::milliseconds(500));
    const uint64_t given = nextCall(pair.farEnd.get(), pair.receiver).callId;
    first.join();
    ASSERT_EQ(status.load(), quorlin::TIMED_OUT);
    Parcel large;
    large.writeByteArray(std::vector<uint8_t>(900 * 1024));  // more than the socket holds
    answer(pair.farEnd.get(), given, large);
}

// A writer woken for the turn that finds its call may not go (its objects
// numbered on a return connection the far end does not have) passes the
// turn on to the writer behind it.
TEST(CallChannel, AWriterThatGivesUpItsTurnPassesItOn) {
    ChannelPair pair;
    std::atomic<pid_t> holder{0}, stale{0}, next{0};
    std::atomic<status_t> holderStatus{-1}, staleStatus{-1}, nextStatus{-1};
    std::thread first = caller(*pair.channel, 1 << 20, &holder, &holderStatus);  // holds the turn
    ASSERT_TRUE(waitUntilBlockedIn(holder, SYS_sendmsg));
    const auto* unknown = reinterpret_cast<const quorlin::ipc::ServedConnection*>(&pair.farEnd);
    std::thread second = caller(*pair.channel, 16, &stale, &staleStatus, {{0, 0, 1, 0}}, unknown);
    ASSERT_TRUE(waitUntilBlockedIn(stale, SYS_futex));
    std::thread third = caller(*pair.channel, 16, &next, &nextStatus);
    ASSERT_TRUE(waitUntilBlockedIn(next, SYS_futex));
    answer(pair.farEnd.get(), nextCall(pair.farEnd.get(), pair.receiver).callId);
    second.join();
    EXPECT_EQ(staleStatus.load(), DEAD_OBJECT);
    const uint64_t behind = nextCall(pair.farEnd.get(), pair.receiver).callId;
    ASSERT_NE(behind, 0u) << "the turn is free, yet no call came";
    answer(pair.farEnd.get(), behind);
    first.join();
    third.join();
    EXPECT_EQ(holderStatus.load(), OK);
    EXPECT_EQ(nextStatus.load(), OK);
}

// A waiter that runs a call of its chain handed to it is not handed the
// reading meanwhile: that call may wait for another caller's reply, which
// only a thread that reads can take.
TEST(CallChannel, AWaiterRunningACallOfItsChainIsNotHandedTheReading) {
    ChannelPair pair;
    const int far = pair.farEnd.get();
    std::atomic<pid_t> reader{0}, other{0}, chained{0};
    std::atomic<status_t> readerStatus{-1}, otherStatus{-1}, chainedStatus{-1};
    std::thread first = caller(*pair.channel, 16, &reader, &readerStatus);
    const uint64_t readerCall = nextCall(far, pair.receiver).callId;
    ASSERT_TRUE(waitUntilReading(reader));  // leads the reading
    std::thread second = caller(*pair.channel, 16, &other, &otherStatus);
    const uint64_t otherCall = nextCall(far, pair.receiver).callId;
    ASSERT_TRUE(waitUntilBlockedIn(other, SYS_poll));
    // Newest, so first in turn to be handed the reading.
    std::thread third = caller(*pair.channel, 16, &chained, &chainedStatus, {}, nullptr,
                               quorlin::ipc::Clock::now() + std::chrono::minutes(1));
    const quorlin::ipc::CallHeader chainedCall = nextCall(far, pair.receiver);
    ASSERT_TRUE(waitUntilBlockedIn(chained, SYS_poll));
    std::function<void()> waitsForTheOther = [&] {
        EXPECT_TRUE(eventually([&] { return otherStatus != -1; }));
    };
    ASSERT_TRUE(quorlin::ipc::handToChain(chainedCall.chain, waitsForTheOther));
    answer(far, readerCall);
    first.join();
    answer(far, otherCall);
    second.join();
    EXPECT_EQ(otherStatus.load(), OK);
    answer(far, chainedCall.callId);
    third.join();
    EXPECT_EQ(readerStatus.load(), OK);
    EXPECT_EQ(chainedStatus.load(), OK);
}

}  // namespace
