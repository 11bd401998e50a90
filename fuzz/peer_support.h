// What the harnesses that play one end of a real connection share: objects
// of made-up kinds that count themselves, real descriptors of every kind a
// peer may pass, frames written in pieces, and the check that all of it is
// released once the connection ends.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"
#include "unique_fd.h"

namespace quorlin::fuzz {

// How long the harness waits for what must come at once (a reply to a
// query, a call's frame, the release of what a closed connection held).
// It comes within microseconds; the bound only keeps a fault from hanging
// the run, and is far below libFuzzer's -timeout so that the fault is
// reported as the check that failed.
constexpr std::chrono::seconds kPromptBound{4};

// The made-up objects alive in the process, counted by their constructors
// and destructors, so that a harness can wait for the last to go.
class LiveObjects {
  public:
    static void born() { sCount.fetch_add(1, std::memory_order_relaxed); }
    static void died() {
        const std::lock_guard guard(sLock);
        sCount.fetch_sub(1, std::memory_order_relaxed);
        sDied.notify_all();
    }
    static int count() { return sCount.load(std::memory_order_relaxed); }
    // True once none is alive, false when some still is at the bound.
    static bool awaitNone() {
        std::unique_lock guard(sLock);
        return sDied.wait_for(guard, kPromptBound, [] { return count() == 0; });
    }

  private:
    static inline std::atomic<int> sCount{0};
    static inline std::mutex sLock;
    static inline std::condition_variable sDied;
};

// A base that counts its object among the live ones.
struct Counted {
    Counted() { LiveObjects::born(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { LiveObjects::died(); }
};

// The open descriptors once everything a connection held is closed: the
// library's threads close what they held of it after they let its objects
// go, so this waits a little, without sleeping, for the count to come back.
inline bool awaitDescriptors(size_t expected) {
    const auto end = std::chrono::steady_clock::now() + kPromptBound;
    while (openDescriptors() != expected) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        sched_yield();
    }
    return true;
}

// True once the process holds no socket, false when one is still open at
// the bound. A warm-up ends with every connection it made closed, but the
// library's threads close their ends a moment after the objects on them
// go: the count taken before an input must not include them.
inline bool awaitNoSockets() {
    const auto end = std::chrono::steady_clock::now() + kPromptBound;
    for (;;) {
        bool socketOpen = false;
        DIR* folder = opendir("/proc/self/fd");
        while (const dirent* entry = readdir(folder)) {
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
                std::strncmp(target, "socket:", 7) == 0) {
                socketOpen = true;
            }
        }
        closedir(folder);
        if (!socketOpen) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        sched_yield();
    }
}

// What each open descriptor is, on stderr: the report of a leak names it.
inline void listDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    while (const dirent* entry = readdir(folder)) {
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof(target) - 1) > 0) {
            std::fprintf(stderr, "  %s -> %s\n", entry->d_name, target);
        }
    }
    closedir(folder);
}

// Every made-up object gone and every descriptor closed; anything else is a
// leak, which aborts so that libFuzzer keeps the input.
inline void checkAllReleased(size_t descriptorsBefore) {
    if (!LiveObjects::awaitNone()) {
        std::fprintf(stderr, "leak: %d made-up objects outlive their connections\n",
                     LiveObjects::count());
        std::abort();
    }
    if (!awaitDescriptors(descriptorsBefore)) {
        std::fprintf(stderr, "leak: %zu descriptors open, %zu before:\n", openDescriptors(),
                     descriptorsBefore);
        listDescriptors();
        std::abort();
    }
}

// A connected pair of Unix stream sockets, close-on-exec, blocking.
inline void streamPair(ipc::UniqueFd* one, ipc::UniqueFd* other, int type = SOCK_STREAM) {
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) == 0);
    one->reset(ends[0]);
    other->reset(ends[1]);
}

// The descriptors a peer passes: what it sends goes in `sent` (closed here
// once written, the kernel keeps its own reference in flight), and the
// other ends it keeps for itself in `kept` (closed when the run ends).
struct Descriptors {
    std::vector<ipc::UniqueFd> sent;
    std::vector<ipc::UniqueFd> kept;
};

enum class DescriptorKind : uint8_t {
    kStreamEnd,    // a reference whose other end the peer keeps
    kPipe,         // a pipe's read end; not a socket
    kDevNull,      // a plain file
    kDatagramEnd,  // a socket, but not a stream
    kCount,
};

inline void makeDescriptor(DescriptorKind kind, Descriptors* descriptors) {
    ipc::UniqueFd one;
    ipc::UniqueFd other;
    switch (kind) {
        case DescriptorKind::kStreamEnd:
            streamPair(&one, &other);
            descriptors->kept.push_back(std::move(other));
            break;
        case DescriptorKind::kPipe: {
            int ends[2];
            FUZZ_CHECK(pipe2(ends, O_CLOEXEC) == 0);
            one.reset(ends[0]);
            close(ends[1]);
            break;
        }
        case DescriptorKind::kDatagramEnd:
            streamPair(&one, &other, SOCK_DGRAM);
            break;
        default:
            one.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
            FUZZ_CHECK(one.valid());
            break;
    }
    descriptors->sent.push_back(std::move(one));
}

// Writes `bytes` in pieces cut at `cuts` (offsets, ascending), the
// descriptors with the first, yielding between pieces so that the reader
// may see each apart. Never blocks: false once the socket takes no more or
// is gone, with the rest unwritten.
inline bool writeInPieces(int socket, const std::vector<uint8_t>& bytes,
                          const std::vector<ipc::UniqueFd>& fds, const std::vector<size_t>& cuts) {
    std::vector<int> raw;
    for (const ipc::UniqueFd& fd : fds) {
        raw.push_back(fd.get());
    }
    size_t written = 0;
    size_t cut = 0;
    while (written < bytes.size()) {
        while (cut < cuts.size() && cuts[cut] <= written) {
            ++cut;
        }
        const size_t end = cut < cuts.size() ? std::min(cuts[cut], bytes.size()) : bytes.size();
        const iovec piece{const_cast<uint8_t*>(bytes.data() + written), end - written};
        const bool first = written == 0;
        const ssize_t result = ipc::sendMessage(socket, &piece, 1, first ? raw.data() : nullptr,
                                                first ? raw.size() : 0, MSG_DONTWAIT);
        if (result <= 0) {
            return false;
        }
        written += static_cast<size_t>(result);
        if (written < bytes.size()) {
            sched_yield();
        }
    }
    return true;
}

// A frame's bytes: the header (its descriptor count as given, which may
// lie) and the payload pieces.
inline std::vector<uint8_t> frameBytes(uint16_t type, uint16_t fdCount,
                                       std::initializer_list<ipc::Bytes> pieces) {
    ipc::FrameHeader header{0, type, fdCount};
    for (const ipc::Bytes& piece : pieces) {
        header.size += static_cast<uint32_t>(piece.size);
    }
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    for (const ipc::Bytes& piece : pieces) {
        const auto* data = static_cast<const uint8_t*>(piece.data);
        bytes.insert(bytes.end(), data, data + piece.size);
    }
    return bytes;
}

// poll() until the bound, again after a signal: libFuzzer's timer
// interrupts the harness's waits every few seconds. What poll returned
// last: 0 when the bound passed.
inline int pollWithin(pollfd* fds, nfds_t count, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int polled = poll(fds, count, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (polled >= 0 || errno != EINTR) {
            return polled;
        }
    }
}

// Waits for `socket` to be readable (or hung up) until the bound.
inline bool awaitReadable(int socket, std::chrono::milliseconds bound) {
    pollfd ready{socket, POLLIN, 0};
    return pollWithin(&ready, 1, bound) > 0;
}

// What one side handed the other by number on one connection, and what the
// other let go of: a release frame must be well formed, and may never let
// go of a number more often than it was handed. Numbers count as handed
// when written, whether or not the far end took the frame. Once the stream
// is out of step (bytes cut short, raw bytes, lies about the frame) the
// far end may read numbers that were never written, and only the form is
// checked then.
class HandedLedger {
  public:
    void handed(uint64_t number) { ++mHanded[number]; }
    bool knows(uint64_t number) const { return mHanded.count(number) != 0; }
    bool inStep() const { return mInStep; }
    void lostStep() { mInStep = false; }

    void takeRelease(const ipc::Frame& frame) {
        const size_t count = frame.size / sizeof(ipc::ReleasedObject);
        FUZZ_CHECK(frame.fds.empty() && !frame.descriptorsLost &&
                   frame.size % sizeof(ipc::ReleasedObject) == 0 && count >= 1 &&
                   count <= ipc::kMaxReleasesPerFrame);
        for (size_t i = 0; i < count; ++i) {
            ipc::ReleasedObject record;
            std::memcpy(&record, frame.payload + i * sizeof(record), sizeof(record));
            FUZZ_CHECK(record.object != 0 && record.count != 0);
            if (mInStep) {
                const auto handed = mHanded.find(record.object);
                uint64_t& released = mReleased[record.object];
                FUZZ_CHECK(handed != mHanded.end() && record.count <= handed->second - released);
                released += record.count;
            }
        }
    }

  private:
    std::unordered_map<uint64_t, uint64_t> mHanded;
    std::unordered_map<uint64_t, uint64_t> mReleased;
    bool mInStep = true;
};

// Makes HandedObject records lie as the input says: out of order, at an
// entry that is no object or past the last, numbered 0, with a nonzero
// pad, one index twice, or a header that counts one more or fewer. The
// count the header is to say.
inline uint32_t spoilRecords(InputReader& input, std::vector<ipc::HandedObject>* records) {
    uint32_t count = static_cast<uint32_t>(records->size());
    const uint8_t how = input.byte();
    if (!records->empty()) {
        ipc::HandedObject& record = (*records)[input.byte() % records->size()];
        switch (how % 6) {
            case 0:
                std::reverse(records->begin(), records->end());
                break;
            case 1:
                record.index = input.byte();
                break;
            case 2:
                record.object = 0;
                break;
            case 3:
                record.zero = 1;
                break;
            case 4:
                records->push_back(record);
                count = static_cast<uint32_t>(records->size());
                break;
            default:
                break;
        }
    }
    if ((how & 0x80) != 0) {
        count = count + 1 - input.byte() % 3;
    }
    return count;
}

}  // namespace quorlin::fuzz
