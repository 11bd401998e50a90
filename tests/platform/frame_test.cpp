// Frames on a socket: reassembly from any chunking, the checks on what a
// peer claims, descriptor passing, queued writes, and what the writers'
// credentials prove.
#include "frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "buffer_cache.h"
#include "home_names.h"
#include "process_usage.h"

namespace quorlin::ipc {
namespace {

struct SocketPair {
    SocketPair(bool nonBlocking = false) {
        int ends[2];
        // SOCK_CLOEXEC keeps both ends out of any program started by exec. The non-blocking option
        // makes a full socket return early instead of waiting. The sender tests depend on that to
        // find out when the socket has filled.
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0,
                   ends);
        a.reset(ends[0]);
        b.reset(ends[1]);
    }
    UniqueFd a, b;
};

// Builds a frame by hand: the header is copied as it lies in memory, followed by the payload. The
// header write check below expects 8 bytes, so "alpha" becomes 13 bytes. fdCount lets a test claim
// descriptors that are not attached.
std::vector<uint8_t> encode(FrameType type, const std::string& payload, uint16_t fdCount = 0) {
    FrameHeader header{static_cast<uint32_t>(payload.size()), static_cast<uint16_t>(type), fdCount};
    std::vector<uint8_t> bytes(sizeof(header) + payload.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), payload.data(), payload.size());
    return bytes;
}

// Writes at most chunk bytes per call and loops over short writes until every byte is out. With a
// chunk of SIZE_MAX, std::min picks the remaining length, so each call offers everything that is
// left.
void writeAll(int fd, const std::vector<uint8_t>& bytes, size_t chunk) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, std::min(chunk, bytes.size() - at));
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
}

// The parameter is the largest piece writeAll hands to a single write.
class ChunkedInput : public ::testing::TestWithParam<size_t> {};

// Sockets deliver in arbitrary pieces; the same frames come out whatever the pieces.
TEST_P(ChunkedInput, GivesTheSameFrames) {
    // The frames mix a short payload, an empty one and one of 10003 bytes. That variety lets chunk
    // boundaries land in headers, in payloads and between frames.
    const std::vector<std::pair<FrameType, std::string>> frames = {
        {FrameType::kLookup, "alpha"},
        {FrameType::kList, ""},
        {FrameType::kTransaction, std::string(10000, 'x') + "end"},
        {FrameType::kReply, "\0\1\2"},
    };
    // The frames are concatenated into one stream so the chunking ignores frame boundaries.
    std::vector<uint8_t> stream;
    for (const auto& [type, payload] : frames) {
        const std::vector<uint8_t> bytes = encode(type, payload);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    SocketPair pair;
    // The writer runs on its own thread so a blocking write of the 10 KB frame can wait for the
    // reader. Resetting end a closes it, which is what makes the extra read below report
    // DEAD_OBJECT.
    std::thread writer([&] {
        writeAll(pair.a.get(), stream, GetParam());
        pair.a.reset();
    });
    FrameReceiver receiver(kMaxCallPayload);
    for (const auto& [type, payload] : frames) {
        Frame frame;
        ASSERT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &frame), OK);
        EXPECT_EQ(frame.type, type);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.size), payload);
    }
    Frame none;
    EXPECT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &none), DEAD_OBJECT);
    writer.join();
}

// A size of 1 splits every 8-byte header byte by byte, and 4 splits each header in half. A size of
// 256 cuts the large payload into about 40 pieces, and the maximum sends each remaining span in
// one call.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkedInput,
                         ::testing::Values(1, 4, 256, std::numeric_limits<size_t>::max()));

// Only a header claiming 1025 bytes is sent, against a limit of 1024, and end a stays open. The
// call could only return if the length alone is refused; waiting for the payload would hang the
// test.
TEST(FrameReceiver, RefusesAnOversizedLengthBeforeItsPayloadArrives) {
    SocketPair pair;
    FrameHeader header{1025, static_cast<uint16_t>(FrameType::kLookup), 0};
    ASSERT_EQ(write(pair.a.get(), &header, sizeof(header)), 8);
    FrameReceiver receiver(1024);
    Frame frame;
    EXPECT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &frame), PARCEL_TOO_LARGE);
}

// The 1032 bytes go out in writes of 300, 300, 300 and 132. So a payload exactly at the limit also
// arrives in pieces.
TEST(FrameReceiver, AcceptsAPayloadOfExactlyTheLimit) {
    SocketPair pair;
    std::thread writer(
        [&] { writeAll(pair.a.get(), encode(FrameType::kReply, std::string(1024, 'y')), 300); });
    FrameReceiver receiver(1024);
    Frame frame;
    EXPECT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &frame), OK);
    EXPECT_EQ(frame.size, 1024u);
    writer.join();
}

// Each claimed count, up to 65535, comes with no descriptor attached. Every case gets a new pair
// and receiver, so no state carries over between them.
TEST(FrameReceiver, RefusesDescriptorCountsThatDoNotMatch) {
    for (const uint16_t claimed : {uint16_t{1}, uint16_t{2}, uint16_t{0xFFFF}}) {
        SocketPair pair;
        writeAll(pair.a.get(), encode(FrameType::kIncoming, "x", claimed), 64);
        FrameReceiver receiver(1024);
        Frame frame;
        EXPECT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &frame), BAD_MESSAGE) << claimed;
    }
}

// Cutting 3 bytes leaves 7 of the 10 payload bytes. Closing end a then ends the stream in the
// middle of the frame.
TEST(FrameReceiver, EndOfStreamInsideAFrameIsADeadObject) {
    SocketPair pair;
    std::vector<uint8_t> bytes = encode(FrameType::kReply, "0123456789");
    bytes.resize(bytes.size() - 3);
    writeAll(pair.a.get(), bytes, 64);
    pair.a.reset();
    FrameReceiver receiver(1024);
    Frame frame;
    EXPECT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &frame), DEAD_OBJECT);
}

// A frame that never finishes (a caller that sent most of a large call and
// stopped, or was closed for what it sent) leaves no buffer in the cache,
// which keeps for the next large call only the buffers of frames taken.
TEST(FrameReceiver, CachesTheBufferOfAFinishedFrameOnly) {
    const std::string payload(600'000, 'z');
    for (const bool finished : {true, false}) {
        // Drains whatever earlier tests left in the cache, so the counts checked below come from
        // this frame alone.
        while (internal::cachedBytes() > 0) {
            internal::takeBuffer(internal::kCachedBufferMinimum);
        }
        SocketPair pair;
        std::vector<uint8_t> bytes = encode(FrameType::kReply, payload);
        if (!finished) {
            // Dropping one byte means this frame never completes before the stream ends.
            bytes.pop_back();
        }
        std::thread writer([&] {
            // The whole stream is offered in one write call. The thread lets that write wait while
            // the receiver empties the socket.
            writeAll(pair.a.get(), bytes, bytes.size());
            pair.a.reset();
        });
        {
            FrameReceiver receiver(1024 * 1024);
            Frame frame;
            EXPECT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &frame),
                      finished ? OK : DEAD_OBJECT);
            writer.join();
        }
        if (finished) {
            // GE rather than EQ, since the cached buffer may be larger than the frame.
            EXPECT_GE(internal::cachedBytes(), bytes.size());
        } else {
            EXPECT_EQ(internal::cachedBytes(), 0u);
        }
    }
}

// One read that also says whether it left the socket empty: whatever is
// left behind (a frame larger than the buffer, a frame after one that
// carried a descriptor, the end of the stream) is reported, never lost.
TEST(FrameReceiver, SaysWhetherAReadLeftTheSocketEmpty) {
    // withDescriptors uses one bit per frame: 1 attaches a descriptor to frame 0 only, and 3
    // attaches one to both. firstLeftEmpty is the empty flag expected after the first read.
    const struct {
        const char* what;
        std::vector<std::string> frames;
        unsigned withDescriptors;  // bit i: frame i carries one
        bool closed;
        status_t first;
        bool firstLeftEmpty;
    } cases[] = {
        {"nothing waiting", {}, 0, false, WOULD_BLOCK, true},
        {"one frame", {"alpha"}, 0, false, OK, true},
        {"more than the buffer holds", {std::string(10000, 'x') + "end"}, 0, false, OK, false},
        {"a frame after one with a descriptor", {"with", "after"}, 1, false, OK, false},
        {"two frames with a descriptor each", {"with", "with too"}, 3, false, OK, false},
        {"the end of the stream after a frame", {"alpha"}, 0, true, OK, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair;
        // Here the pair is blocking, so every send goes out at once and the sender holds nothing
        // back.
        FrameSender sender;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const bool carries = (c.withDescriptors >> i & 1) != 0;
            // A descriptor is opened only for frames whose bit is set. The value -1 passes none.
            UniqueFd passed(carries ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1);
            sender.send(pair.a.get(), FrameType::kReply, {{c.frames[i].data(), c.frames[i].size()}},
                        std::move(passed));
        }
        ASSERT_TRUE(sender.empty());
        if (c.closed) {
            pair.a.reset();
        }
        FrameReceiver receiver(kMaxCallPayload);
        // Frames are taken after each read, as a server takes them.
        std::vector<std::pair<std::string, size_t>> taken;
        const auto take = [&] {
            Frame frame;
            status_t next;
            // next yields complete frames until none remains, and then it must report
            // NOT_ENOUGH_DATA rather than an error.
            while ((next = receiver.next(&frame)) == OK) {
                taken.emplace_back(
                    std::string(reinterpret_cast<const char*>(frame.payload), frame.size),
                    frame.fds.size());
            }
            EXPECT_EQ(next, NOT_ENOUGH_DATA);
        };
        bool empty = false;
        // The empty flag reports whether this read drained the socket. A frame that is only partly
        // read counts as leaving data behind.
        status_t status = receiver.receiveUntilEmpty(pair.b.get(), &empty);
        EXPECT_EQ(status, c.first);
        EXPECT_EQ(empty, c.firstLeftEmpty);
        take();
        // Read on until a read leaves the socket empty, or finds its end.
        while (status == OK && !empty) {
            status = receiver.receiveUntilEmpty(pair.b.get(), &empty);
            take();
        }
        // With the writer closed, the last read must report DEAD_OBJECT. Otherwise it either read
        // data or found none (WOULD_BLOCK), and it left the socket empty.
        if (c.closed) {
            EXPECT_EQ(status, DEAD_OBJECT);
        } else {
            EXPECT_TRUE(status == OK || status == WOULD_BLOCK) << status;
            EXPECT_TRUE(empty);
        }
        ASSERT_EQ(taken.size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(taken[i].first, c.frames[i]);
            // The descriptor count of each frame must equal its bit, either 0 or 1.
            EXPECT_EQ(taken[i].second, c.withDescriptors >> i & 1);
        }
    }
}

// The pipe's write end is handed to the sender. Writing through the received descriptor and
// reading from the kept read end shows the same pipe arrived.
TEST(FramePassing, ADescriptorTravelsWithItsFrame) {
    SocketPair pair(true);
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeEnds[0]);
    FrameSender sender;
    sender.send(pair.a.get(), FrameType::kLookup, {{"before", 6}});
    sender.send(pair.a.get(), FrameType::kIncoming, {{"with", 4}}, UniqueFd(pipeEnds[1]));
    ASSERT_TRUE(sender.empty());

    FrameReceiver receiver(1024);
    Frame first, second;
    ASSERT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &first), OK);
    // The frame sent before the descriptor must not pick it up.
    EXPECT_FALSE(!first.fds.empty());
    ASSERT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &second), OK);
    ASSERT_TRUE(!second.fds.empty());
    ASSERT_EQ(write(second.firstFd(), "!", 1), 1);
    char got = 0;
    EXPECT_EQ(read(readEnd.get(), &got, 1), 1);
    EXPECT_EQ(got, '!');
}

TEST(FramePassing, TooManyDescriptorsAreRefusedAndNoneLeaks) {
    // The count taken before the scope lets the check after it show that refusing the frame closed
    // every received descriptor.
    const size_t before = quorlin::testing::openDescriptors();
    {
        SocketPair pair;
        int fds[8];
        for (int& fd : fds) {
            fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        const std::vector<uint8_t> bytes = encode(FrameType::kIncoming, "x", 1);
        const iovec piece{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        // Eight descriptors ride with a header that claims one. The originals are closed next, so
        // only the received copies remain open.
        ASSERT_GT(sendMessage(pair.a.get(), &piece, 1, fds, 8, 0), 0);
        for (const int fd : fds) {
            close(fd);
        }
        FrameReceiver receiver(1024);
        // The read itself succeeds; the mismatch is reported only when next parses the frame.
        ASSERT_EQ(receiver.receive(pair.b.get()), OK);
        Frame frame;
        EXPECT_EQ(receiver.next(&frame), BAD_MESSAGE);
    }
    EXPECT_EQ(quorlin::testing::openDescriptors(), before);
}

// What a full socket does not take waits in order, and its descriptor goes
// out exactly once.
TEST(FrameSender, QueuesWhatTheSocketDoesNotTakeAndKeepsOrder) {
    SocketPair pair(true);
    FrameSender sender;
    const std::string block(64 * 1024, 'b');
    int count = 0;
    // 64 KB payloads, each prefixed with its number, are sent until the sender keeps something
    // queued, up to 1000 frames. count ends as the number of data frames sent.
    while (sender.empty() && count < 1000) {
        const std::string payload = std::to_string(count++) + block;
        sender.send(pair.a.get(), FrameType::kReply, {{payload.data(), payload.size()}});
    }
    ASSERT_FALSE(sender.empty()) << "the socket never filled";
    // Sent after the queue has formed, this frame and its descriptor must wait behind it.
    // queuedDescriptors shows exactly that.
    sender.send(pair.a.get(), FrameType::kIncoming, {{"last", 4}},
                UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
    EXPECT_EQ(sender.queuedDescriptors(), 1u);

    FrameReceiver receiver(kMaxCallPayload);
    // The loop runs count data frames plus the final one. Both ends are non-blocking on one
    // thread, so each shortage is met by flushing part of the queue and reading again.
    for (int i = 0; i <= count; ++i) {
        Frame frame;
        status_t status;
        while ((status = receiver.next(&frame)) == NOT_ENOUGH_DATA) {
            sender.flush(pair.a.get());
            ASSERT_NE(receiver.receive(pair.b.get()), DEAD_OBJECT);
        }
        ASSERT_EQ(status, OK);
        if (i < count) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.size),
                      std::to_string(i) + block);
            EXPECT_FALSE(!frame.fds.empty());
        } else {
            EXPECT_EQ(frame.type, FrameType::kIncoming);
            EXPECT_TRUE(!frame.fds.empty());
        }
    }
    EXPECT_TRUE(sender.empty());
    EXPECT_EQ(sender.queuedBytes(), 0u);
    EXPECT_EQ(sender.queuedDescriptors(), 0u);
}

// The reading end closes before anything is sent, so the first send finds the peer gone. Later
// sends keep neither bytes nor descriptor, and flush keeps reporting DEAD_OBJECT.
TEST(FrameSender, ReportsAPeerThatHasGone) {
    SocketPair pair(true);
    pair.b.reset();
    FrameSender sender;
    sender.send(pair.a.get(), FrameType::kReply, {{"x", 1}});
    EXPECT_TRUE(sender.broken());
    sender.send(pair.a.get(), FrameType::kIncoming, {{"y", 1}},
                UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
    EXPECT_TRUE(sender.empty()) << "nothing is kept for a peer that is gone";
    EXPECT_EQ(sender.queuedDescriptors(), 0u);
    EXPECT_EQ(sender.flush(pair.a.get()), DEAD_OBJECT);
}

TEST(BlockingFrames, CarryTheLargestPayloadWhole) {
    SocketPair pair;
    // Each byte is i*7 truncated to 8 bits, so a byte that is lost, shifted or reordered fails the
    // memcmp.
    std::vector<uint8_t> payload(kMaxCallPayload);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 7);
    }
    std::thread writer([&] {
        // The payload goes out as two pieces, 10 bytes and the rest, that must arrive as one
        // frame. The thread is needed because the blocking send waits for the reader.
        EXPECT_EQ(
            sendFrameBlocking(pair.a.get(), FrameType::kTransaction,
                              {{payload.data(), 10}, {payload.data() + 10, payload.size() - 10}}),
            OK);
    });
    FrameReceiver receiver(kMaxCallPayload);
    Frame frame;
    ASSERT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &frame), OK);
    writer.join();
    ASSERT_EQ(frame.size, payload.size());
    EXPECT_EQ(0, std::memcmp(frame.payload, payload.data(), payload.size()));
}

// An introduction proves a connection's name only when the kernel says that
// the named process wrote every byte of it, and it names the named object.
TEST(Introductions, ProveOnlyANameOfTheProcessThatWroteThemWhole) {
    // The cookie stands for the named object. The cases vary one thing each: the object, the
    // process, the credentials, or who writes the payload.
    constexpr uint64_t kCookie = 0x5eed;
    const pid_t self = getpid();
    struct Case {
        const char* what;
        HomeName named;
        bool credentials;      // the reading end has SO_PASSCRED
        bool finishedByChild;  // another process writes its payload
        bool proves;
    };
    const Case cases[] = {
        {"by the named process, of the named object", {self, kCookie}, true, false, true},
        {"of another object", {self, kCookie + 1}, true, false, false},
        {"by another process than the named", {self + 1, kCookie}, true, false, false},
        {"without credentials", {self, kCookie}, false, false, false},
        {"finished by another process", {self, kCookie}, true, true, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        SocketPair pair;
        const int on = each.credentials ? 1 : 0;
        // SO_PASSCRED on the reading end lets the kernel attach the writer's credentials to what
        // it reads. It is set explicitly to 0 when a case runs without credentials.
        ASSERT_EQ(setsockopt(pair.b.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
        const Introduction introduction{kCookie};
        const std::vector<uint8_t> bytes =
            encode(FrameType::kIntroduce,
                   std::string(reinterpret_cast<const char*>(&introduction), sizeof(introduction)));
        // When a child is to finish the frame, the parent writes only the header. The payload
        // bytes then come from a second process.
        const size_t own = each.finishedByChild ? sizeof(FrameHeader) : bytes.size();
        writeAll(pair.a.get(), {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(own)},
                 bytes.size());
        if (own < bytes.size()) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const size_t rest = bytes.size() - own;
                // _exit skips destructors and exit handlers, so the child leaves the parent's test
                // state alone. It exits with 0 only if it wrote the whole rest.
                _exit(write(pair.a.get(), bytes.data() + own, rest) == static_cast<ssize_t>(rest)
                          ? 0
                          : 1);
            }
            int status = -1;
            // Waiting for the child puts its bytes in the socket before the read. A status of 0
            // means it exited normally with code 0.
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_EQ(status, 0);
        }
        FrameReceiver receiver(64);
        // Credentials are requested before the read so the frame carries them.
        receiver.passCredentials();
        Frame frame;
        ASSERT_EQ(receiveFrameBlocking(pair.b.get(), receiver, &frame), OK);
        EXPECT_EQ(introducedAs(frame, each.named), each.proves);
    }
}

}  // namespace
}  // namespace quorlin::ipc
