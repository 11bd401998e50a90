// Length-prefixed frames on a Unix stream socket, with at most one
// descriptor passed alongside each frame.
#pragma once

#include <sys/uio.h>
#include <cstddef>

#include <cstdint>
#include <deque>
#include <vector>

#include "quorlin/parcel.h"
#include "quorlin/status.h"
#include "unique_fd.h"

namespace quorlin::ipc {

enum class FrameType : uint16_t {
    // A peer to the manager.
    kRegister = 1,
    kLookup = 2,
    kList = 3,
    // The manager to a peer.
    kStatusReply = 16,
    kLookupReply = 17,
    kListReply = 18,
    kIncoming = 19,
    // A client and a service, on the connection the manager made for them.
    kTransaction = 32,
    kReply = 33,
};

// Every frame starts with this header, in the host's byte order: the
// sockets never leave the machine.
struct FrameHeader {
    uint32_t size;     // payload bytes after the header
    uint16_t type;     // a FrameType
    uint16_t fdCount;  // 0, or 1 when a descriptor travels with the frame
};
static_assert(sizeof(FrameHeader) == 8);

// A transaction's payload is its code and flags, then the parcel; a reply's
// is its status, then the parcel.
constexpr size_t kCallPrefixSize = 8;
constexpr size_t kReplyPrefixSize = 4;
// The largest payload on a client-service connection.
constexpr size_t kMaxCallPayload = Parcel::kMaxDataSize + kCallPrefixSize;

// A piece of a frame's payload to write, without copying it first.
struct Bytes {
    const void* data;
    size_t size;
};

struct Frame {
    FrameType type{};
    const uint8_t* payload = nullptr;  // valid until the receiver reads again
    size_t size = 0;
    UniqueFd fd;  // the descriptor that came with it, if any
};

// Reassembles frames from whatever chunks the socket delivers.
class FrameReceiver {
  public:
    explicit FrameReceiver(size_t maxPayload) : mMaxPayload(maxPayload) {}
    ~FrameReceiver();
    FrameReceiver(FrameReceiver&&) = default;
    FrameReceiver& operator=(FrameReceiver&&) = default;

    // One read from the socket, waiting for bytes only when `wait` is set.
    // OK when bytes arrived, WOULD_BLOCK when there were none, DEAD_OBJECT
    // at the end of the stream or on an error, BAD_MESSAGE when descriptors
    // arrived that no frame can hold.
    status_t receive(int fd, bool wait = false);
    // The next complete frame: OK; NOT_ENOUGH_DATA when none is complete yet;
    // PARCEL_TOO_LARGE or BAD_MESSAGE when the stream cannot be read on.
    status_t next(Frame* frame);
    // Bytes received but not yet taken as frames.
    size_t pending() const { return mEnd - mStart; }
    // Hands over the buffer that holds `frame`, the frame just taken, when
    // it is large and nothing follows it: its bytes move on without a copy
    // and frame.payload stays valid. False when the caller should copy.
    bool releaseBuffer(const Frame& frame, std::vector<uint8_t>* buffer);

  private:
    void makeRoom();

    size_t mMaxPayload;
    std::vector<uint8_t> mBuffer;
    size_t mStart = 0;
    size_t mEnd = 0;
    std::deque<UniqueFd> mFds;
};

// Writes frames to a non-blocking socket. What the socket does not take at
// once is kept, in order, until it is writable again.
class FrameSender {
  public:
    // Sends or queues one frame; `fd` goes with its first byte.
    void send(int socket, FrameType type, std::initializer_list<Bytes> payload,
              UniqueFd fd = UniqueFd());
    // Writes what is queued. OK when nothing remains, WOULD_BLOCK when some
    // does, DEAD_OBJECT when the peer is gone.
    status_t flush(int socket);
    bool empty() const { return mQueue.empty(); }
    size_t queuedBytes() const { return mQueuedBytes; }
    // Queued frames that carry a descriptor.
    size_t queuedDescriptors() const { return mQueuedDescriptors; }
    bool broken() const { return mBroken; }

  private:
    struct Pending {
        std::vector<uint8_t> bytes;
        size_t written = 0;
        UniqueFd fd;
    };

    std::deque<Pending> mQueue;
    size_t mQueuedBytes = 0;
    size_t mQueuedDescriptors = 0;
    bool mBroken = false;
};

// One sendmsg of `pieces` with up to kMaxDescriptorsPerMessage descriptors
// passed alongside (they go with the first byte written). Returns what
// sendmsg returns; never raises SIGPIPE.
constexpr size_t kMaxDescriptorsPerMessage = 16;
ssize_t sendMessage(int socket, const iovec* pieces, size_t count, const int* fds, size_t fdCount,
                    int flags);

// Blocking writes of a whole frame. OK, or DEAD_OBJECT when the peer is gone.
status_t sendFrameBlocking(int socket, FrameType type, std::initializer_list<Bytes> payload);
// Blocks until a whole frame is in, or the stream fails.
status_t receiveFrameBlocking(int socket, FrameReceiver& receiver, Frame* frame);

}  // namespace quorlin::ipc
