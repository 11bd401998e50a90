// Length-prefixed frames on a Unix stream socket, each with the descriptors
// and the sender's credentials that arrived with it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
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
    kLookupBatch = 4,
    kLookupShared = 5,
    // The manager to a peer.
    kStatusReply = 16,
    kLookupReply = 17,
    kListReply = 18,
    kIncoming = 19,
    kLookupBatchReply = 20,
    kIncomingBatch = 21,
    kLookupSharedReply = 22,
    kIncomingShared = 23,
    // A client and a service, on the connection the manager made for them:
    // a CallHeader then the data parcel, answered by a ReplyHeader then the
    // reply parcel. Many calls may be in flight on one connection; a reply
    // names the call it answers.
    kTransaction = 32,
    kReply = 33,
    // 34 and 35 are retired: a reference's copy was once asked for and
    // waited on.
    // A holder of a reference to the object's process, on the reference's
    // connection, never answered: serve the connection that comes with this
    // frame (its only descriptor, no payload) as one more connection to the
    // same object. The holder made the pair and passes the other end on.
    kAttach = 36,
    // A holder to an object's process, on the connection its objects came
    // by: it no longer holds some of the objects numbered on that
    // connection (ReleasedObject records, no descriptors).
    kRelease = 37,
    // An object's process to the holder that sends it one-way calls, on
    // the connection they came by: `count` more of the one-way calls to
    // `object` have run (one OneWayRun record, no descriptors), so that
    // many more may be sent.
    kOneWayRun = 38,
    // An object's process to whoever holds the other end of a connection
    // it was sent with kAttach, as the first frame it writes there: the
    // object the connection leads to (one Introduction, no descriptors).
    // The holder's passer made that connection and named it, so its name
    // alone proves nothing; this frame comes with its writer's pid from the
    // kernel, which no one but root can forge, and so proves the name true.
    kIntroduce = 39,
};

// Every frame starts with this header, in the host's byte order: the
// sockets never leave the machine.
struct FrameHeader {
    uint32_t size;     // payload bytes after the header
    uint16_t type;     // a FrameType
    uint16_t fdCount;  // descriptors that travel with the frame's first byte
};
static_assert(sizeof(FrameHeader) == 8);

// The most descriptors one frame may carry: a parcel's objects.
constexpr size_t kMaxFrameDescriptors = 32;

// What a call's payload starts with. `callId` is the caller's own number for
// the call, unique among its calls in flight on the connection (0 for a
// one-way call, which is never answered). `chain` names the chain of nested
// calls it belongs to: a process whose thread waits on a call of that chain
// runs it on that thread (0: none, a one-way call). `object` is the
// object called: 0 for the one the connection was made for, else the
// number the serving process gave an object it handed out on this
// connection (HandedObject). `handed` HandedObject records follow the
// header, before the data parcel: the caller's own objects, numbered on
// the connection that it serves for this one's far end (kFlagBringsReturn).
struct CallHeader {
    uint32_t code;
    uint32_t flags;
    uint64_t callId;
    uint64_t chain;
    uint64_t object = 0;
    uint32_t handed = 0;
    uint32_t zero = 0;
};
static_assert(sizeof(CallHeader) == 40);

// A kAttach frame's whole payload: the user of the process that is to hold
// the other end of the connection it passes. Its home charges that user
// for it when the frame's writer is exempt there (root, the home's own
// user), and the writer otherwise, who may not charge anyone else.
// `object` is the object the new connection leads to, as in CallHeader.
struct AttachHeader {
    uint32_t holder;
    uint32_t zero = 0;
    uint64_t object = 0;
};
static_assert(sizeof(AttachHeader) == 16);

// What a reply's payload starts with: the call it answers and its status,
// then `handed` HandedObject records (0 unless the status is OK), then the
// reply parcel.
struct ReplyHeader {
    uint64_t callId;
    int32_t status;
    uint32_t handed;
};
static_assert(sizeof(ReplyHeader) == 16);

// One of a parcel's objects that travels as a number rather than a
// connection, so that any number of them cost its receiver no descriptor:
// in a reply, an object of the replying process numbered on the connection
// the reply travels on; in a call, an object of the caller numbered on the
// connection's return connection (kFlagBringsReturn). The receiver calls
// it on that connection under `object`, and says when it lets go of it
// (kRelease). The parcel's other objects travel as descriptors, in order.
struct HandedObject {
    uint32_t index;   // which of the reply parcel's objects, in rising order
    uint32_t zero;    // 0
    uint64_t object;  // its number on the connection, never 0 or reused
    uint64_t cookie;  // its name in its process (home_names.h), for identity
};
static_assert(sizeof(HandedObject) == 24);

// One record of a kRelease frame: the holder lets go of `count` of the
// times `object` was handed to it on the connection. An object handed
// again before the release arrives stays, for the count not yet released.
struct ReleasedObject {
    uint64_t object;
    uint64_t count;
};
static_assert(sizeof(ReleasedObject) == 16);
// Records in one kRelease frame, 1 to this many.
constexpr size_t kMaxReleasesPerFrame = 256;

// A kOneWayRun frame's whole payload. A sender may have at most
// kMaxQueuedOneWayCalls one-way calls to one object sent and not yet
// reported run; `count` is never 0 and never more than it has in flight.
struct OneWayRun {
    uint64_t object;  // as in CallHeader
    uint64_t count;
};
static_assert(sizeof(OneWayRun) == 16);

// A kIntroduce frame's whole payload: the cookie of the object the
// connection leads to, as the home names it (home_names.h).
struct Introduction {
    uint64_t cookie;
};
static_assert(sizeof(Introduction) == 8);

constexpr size_t kCallPrefixSize = sizeof(CallHeader);
constexpr size_t kReplyPrefixSize = sizeof(ReplyHeader);
// The longest run of header and records before a call's or reply's parcel.
constexpr size_t kMaxCallPrefixSize = kCallPrefixSize + Parcel::kMaxObjects * sizeof(HandedObject);
constexpr size_t kMaxReplyPrefixSize =
    kReplyPrefixSize + Parcel::kMaxObjects * sizeof(HandedObject);
// A call flag of the platform's own, never shown to a handler: the caller
// makes no other call on the connection, so the service closes it once the
// reply is written rather than wait for the caller to close it (the
// listing's interface queries).
constexpr uint32_t kFlagLastCall = 0x80000000;
// A call flag of the platform's own, never shown to a handler: the frame's
// last descriptor is not a parcel object but the call's return connection,
// which the caller serves and on which it numbers the objects it passes to
// this far end. It is brought once, by the first call that hands an object
// over, and again only after the far end closed the one before.
constexpr uint32_t kFlagBringsReturn = 0x40000000;
// A call flag of the platform's own, never shown to a handler: the call
// left while another call of the same caller waited on the connection. A
// service then serves the connection's calls side by side from its pool
// rather than one by one on a thread that waits on it alone.
constexpr uint32_t kFlagOverlaps = 0x20000000;
constexpr uint32_t kPlatformCallFlags = kFlagLastCall | kFlagBringsReturn | kFlagOverlaps;
// The largest payload on a client-service connection.
constexpr size_t kMaxCallPayload = Parcel::kMaxDataSize + kMaxCallPrefixSize;
// The largest reply payload, and the largest payload either way.
constexpr size_t kMaxReplyPayload = Parcel::kMaxDataSize + kMaxReplyPrefixSize;
constexpr size_t kMaxPeerPayload = std::max(kMaxCallPayload, kMaxReplyPayload);

struct Frame;

// Where a call's or reply's handed objects are and where its parcel starts.
struct HandedRecords {
    const uint8_t* first = nullptr;  // `count` HandedObject records, unaligned
    size_t count = 0;
    size_t parcelOffset = 0;
    HandedObject at(size_t i) const;
};
struct ReplyLayout {
    ReplyHeader header{};
    HandedRecords handed;
};
struct CallLayout {
    CallHeader header{};
    HandedRecords handed;
};
// Reads the layout of a kReply frame's payload: false when the header or
// its records do not fit, or records come with a status other than OK.
bool readReplyLayout(const Frame& frame, ReplyLayout* layout);
// The same for a kTransaction frame: false as well when `zero` is not 0.
bool readCallLayout(const Frame& frame, CallLayout* layout);

// A piece of a frame's payload to write, without copying it first.
struct Bytes {
    const void* data;
    size_t size;
};

struct Frame {
    FrameType type{};
    const uint8_t* payload = nullptr;  // valid until the receiver reads again
    size_t size = 0;
    std::vector<UniqueFd> fds;  // exactly the header's count, unless descriptorsLost
    // The kernel cut descriptors from this frame (the receiver had no room
    // for them); whatever did arrive is in fds.
    bool descriptorsLost = false;
    // The process that wrote the frame, as the kernel saw it; set when the
    // receiver asked for credentials (passCredentials).
    bool hasSender = false;
    ucred sender{};
    // Every byte of the frame came from that one writer (or no credentials
    // were asked for): false when another process that holds the same end
    // wrote into the middle of it.
    bool oneWriter = true;

    // The first descriptor, taken out of the frame; invalid when none came.
    UniqueFd takeFd() { return fds.empty() ? UniqueFd() : std::move(fds.front()); }
    int firstFd() const { return fds.empty() ? -1 : fds.front().get(); }
};

// Reassembles frames from whatever chunks the socket delivers. Its buffer
// grows with the bytes that have arrived, never with what a header claims.
// Descriptors belong to the frame whose first byte came with them: any
// other arrangement is a protocol breach (BAD_MESSAGE), and every
// descriptor that arrived is closed with the receiver.
class FrameReceiver {
  public:
    explicit FrameReceiver(size_t maxPayload) : mMaxPayload(maxPayload) {}
    ~FrameReceiver();
    FrameReceiver(FrameReceiver&&) = default;
    FrameReceiver& operator=(FrameReceiver&&) = default;

    // Each frame then records the credentials of the process that wrote it;
    // the socket must have SO_PASSCRED set (enablePassCredentials).
    void passCredentials() { mWantCredentials = true; }

    // One read from the socket, waiting for bytes only when `wait` is set.
    // OK when bytes arrived, WOULD_BLOCK when there were none, DEAD_OBJECT
    // at the end of the stream or on an error, BAD_MESSAGE when descriptors
    // arrived that no frame can hold.
    status_t receive(int fd, bool wait = false);
    // One read without waiting that also tells whether it left the socket
    // empty (`*empty`), in one system call where receive() and a second
    // receive() that would block take two. The same results as receive().
    status_t receiveUntilEmpty(int fd, bool* empty);
    // The next complete frame: OK; NOT_ENOUGH_DATA when none is complete yet;
    // PARCEL_TOO_LARGE or BAD_MESSAGE when the stream cannot be read on.
    status_t next(Frame* frame);
    // Bytes received but not yet taken as frames.
    size_t pending() const { return mEnd - mStart; }
    // Descriptors received and not yet taken with their frame.
    size_t heldDescriptors() const { return unclaimedDescriptors(); }
    // Bytes of memory the receiver holds.
    size_t capacity() const { return mBuffer.capacity(); }
    // Hands over the buffer that holds `frame`, the frame just taken, when
    // it is large and nothing follows it: its bytes move on without a copy
    // and frame.payload stays valid. False when the caller should copy.
    bool releaseBuffer(const Frame& frame, std::vector<uint8_t>* buffer);

  private:
    // What one read brought besides bytes, kept until the frames that start
    // in its bytes have been taken. Reads without descriptors from the same
    // writer share one record.
    struct Arrival {
        uint64_t begin = 0;  // stream offset of this read's first byte
        uint64_t end = 0;    // and just past its last
        std::deque<UniqueFd> fds;
        bool truncated = false;
        bool hasSender = false;
        ucred sender{};
    };

    void makeRoom();
    // Counts `received` bytes just read at mEnd, with what came with them.
    status_t takeRead(size_t received, std::deque<UniqueFd>&& fds, bool truncated,
                      const ucred* sender);
    static void letGo(std::vector<uint8_t>&& buffer, bool holdsPartOfAFrame);
    status_t noteArrival(uint64_t begin, size_t size, std::deque<UniqueFd>&& fds, bool truncated,
                         const ucred* sender);
    status_t claimDescriptors(uint64_t start, size_t total, uint16_t count, Frame* frame);
    // Whether the bytes from `start` to `start + total` came from one writer.
    bool oneWriter(uint64_t start, size_t total) const;
    status_t dropPassedArrivals(uint64_t start);
    size_t unclaimedDescriptors() const;

    size_t mMaxPayload;
    std::vector<uint8_t> mBuffer;
    size_t mStart = 0;
    size_t mEnd = 0;
    uint64_t mStartOffset = 0;  // stream offset of mBuffer[mStart]
    std::deque<Arrival> mArrivals;
    bool mWantCredentials = false;
};

// Writes frames to a non-blocking socket. What the socket does not take at
// once is kept, in order, in one contiguous queue until it is writable
// again; a frame's descriptors go with its first byte.
class FrameSender {
  public:
    FrameSender() = default;
    ~FrameSender();
    FrameSender(FrameSender&&) = default;
    FrameSender& operator=(FrameSender&&) = default;

    // Sends or queues one frame. False when the peer is gone or the write
    // failed for good: nothing more is kept for it (broken()).
    bool send(int socket, FrameType type, std::initializer_list<Bytes> payload,
              std::vector<UniqueFd> fds);
    bool send(int socket, FrameType type, std::initializer_list<Bytes> payload,
              UniqueFd fd = UniqueFd());
    // Writes what is queued. OK when nothing remains, WOULD_BLOCK when some
    // does, DEAD_OBJECT (or the write's status) when the peer is gone.
    status_t flush(int socket);
    bool empty() const { return queuedBytes() == 0; }
    size_t queuedBytes() const { return mBytes.size() - mHead; }
    // Descriptors queued with frames not yet written.
    size_t queuedDescriptors() const { return mQueuedDescriptors; }
    // Descriptors queued or written whose peer may not have read them yet:
    // written ones count until the socket reports every byte read.
    size_t unreadDescriptors(int socket);
    bool broken() const { return mBroken; }
    // Why the sender broke: the status of the failed write.
    status_t failure() const { return mFailure; }

  private:
    struct Attachment {
        uint64_t offset;  // stream offset of the frame's first byte
        std::vector<UniqueFd> fds;
    };

    status_t writeSome(int socket);
    void fail(int error);
    void reserveQueue(size_t extra);

    std::vector<uint8_t> mBytes;
    size_t mHead = 0;
    uint64_t mWritten = 0;  // stream offset of mBytes[mHead]
    std::deque<Attachment> mAttachments;
    size_t mQueuedDescriptors = 0;
    size_t mWrittenDescriptors = 0;  // since the peer last had nothing unread
    bool mBroken = false;
    status_t mFailure = OK;
};

// One sendmsg of `pieces` with up to kMaxFrameDescriptors descriptors
// passed alongside (they go with the first byte written). Returns what
// sendmsg returns; never raises SIGPIPE.
ssize_t sendMessage(int socket, const iovec* pieces, size_t count, const int* fds, size_t fdCount,
                    int flags);

// Writes a whole frame, its descriptors with its first byte, with `flags`
// on each sendmsg. Whenever the socket has no room, `waitForRoom` (none:
// DEAD_OBJECT) says whether to try again (OK) or stop with its status.
// `*begun`, when given, is set once any byte left: a frame cut short
// leaves the stream out of step. Every writer of whole frames, blocking
// or bounded, writes through it.
using RoomWait = std::function<status_t()>;
status_t writeFrame(int socket, FrameType type, std::initializer_list<Bytes> payload,
                    const std::vector<int>& fds, int flags, const RoomWait& waitForRoom,
                    bool* begun);
// Blocking writes of a whole frame. OK, or the failure's status.
status_t sendFrameBlocking(int socket, FrameType type, std::initializer_list<Bytes> payload,
                           const std::vector<int>& fds = {});
// Blocks until a whole frame is in, or the stream fails.
status_t receiveFrameBlocking(int socket, FrameReceiver& receiver, Frame* frame);

}  // namespace quorlin::ipc
