// References to objects in other processes: requests and replies on one
// socket, and the binder that sends transactions over it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frame.h"
#include "quorlin/binder.h"
#include "unique_fd.h"

namespace quorlin::ipc {

using Clock = std::chrono::steady_clock;
// When a wait ends; none for a wait without a bound.
using Deadline = std::optional<Clock::time_point>;

Deadline deadlineAfter(std::chrono::milliseconds timeout);

// Requests and their replies on one socket, one at a time. Replies come in
// the order of the requests; one whose wait timed out is still owed, and is
// read and dropped before the next request's. Once the stream is broken or
// out of step, the socket is closed for good, and later requests get
// DEAD_OBJECT.
class Channel {
  public:
    Channel(UniqueFd socket, size_t maxReply) : mSocket(std::move(socket)), mReceiver(maxReply) {}

    // Held while a request is sent and its reply read.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mLock); }

    // Sends one frame with `fds` and, unless `oneWay`, takes its reply,
    // within the deadline.
    status_t exchange(FrameType type, std::initializer_list<Bytes> payload,
                      std::vector<UniqueFd> fds, bool oneWay, const Deadline& deadline,
                      Frame* reply);
    status_t fail(status_t status);

    FrameReceiver& receiver() { return mReceiver; }
    bool connected() const { return mSocket.valid(); }
    // The socket, for a caller that holds the lock; -1 once failed.
    int socket() const { return mSocket.get(); }

  private:
    status_t takeReply(const Deadline& deadline, Frame* reply);

    std::mutex mLock;
    UniqueFd mSocket;
    FrameReceiver mReceiver;
    size_t mOwedReplies = 0;
};

// Calls and their replies on one socket, many at a time: each call has an
// id, and its reply is matched by it. A waiting thread reads the socket
// itself when no other does (so a lone call costs one round trip and no
// wake-up); replies for others are handed to them, a late one (its caller
// gave up) is dropped, and calls of the waiting thread's own chain that
// reach the process meanwhile run on it. Once the stream is broken, every
// call gets DEAD_OBJECT.
class CallChannel {
  public:
    explicit CallChannel(UniqueFd socket);

    // Sends one call and, unless it is one-way, waits for its reply within
    // the deadline: the reply's status, with its parcel in `reply`.
    status_t call(uint32_t code, uint32_t flags, const Parcel& data, std::vector<UniqueFd> fds,
                  const Deadline& deadline, Parcel* reply);
    // Sends `end` to be served as one more connection to the same object,
    // for a process of `holder`; waits at most kAttachWaitMs for room (then
    // WOULD_BLOCK).
    status_t attach(UniqueFd end, uid_t holder);
    // The socket; valid as long as the channel.
    int socket() const { return mSocket.get(); }
    // Whether calls may still be answered: the stream is whole and its far
    // end has not hung up.
    bool usable();

  private:
    struct Pending;

    status_t send(FrameType type, std::initializer_list<Bytes> payload,
                  const std::vector<UniqueFd>& fds, const Deadline& deadline);
    status_t await(Pending& pending, const Deadline& deadline, Parcel* reply);
    // Reads the socket for `pending` until its reply came, the deadline
    // passed, or a call of its chain is handed to its thread.
    status_t lead(Pending& pending, const Deadline& deadline);
    // Takes one frame that arrived, read by the waiter of `reader`: false
    // when it breaks the protocol.
    bool takeReply(Frame& frame, const Pending* reader);
    // Lets a waiter other than `self`, the one that stopped reading, read;
    // with mLock held.
    void handOnReading(const Pending* self);
    void breakStream();

    UniqueFd mSocket;
    // One frame's bytes at a time; a writer waits for its turn no longer
    // than its call's bound.
    std::mutex mWriteLock;
    std::condition_variable mWriteFree;
    bool mWriting = false;
    std::mutex mLock;
    std::unordered_map<uint64_t, Pending*> mPending;
    std::unordered_set<uint64_t> mAbandoned;  // calls given up on, still owed a reply
    uint64_t mNextCallId = 1;
    bool mReading = false;  // a waiter reads the socket
    bool mBroken = false;
    FrameReceiver mReceiver;  // only the waiter that reads
};

// A reference to an object in another process: a connection that the
// object's process serves, bound to that one object.
class RemoteBinder : public IBinder {
  public:
    explicit RemoteBinder(UniqueFd socket);
    ~RemoteBinder() override;

    status_t linkToDeath(const sp<DeathRecipient>& recipient) override;
    status_t unlinkToDeath(const sp<DeathRecipient>& recipient) override;

    // A new connection to the same object: what this reference becomes
    // when it is passed on, so that the next holder talks to the object
    // directly and on a stream of its own. Made here, and its other end
    // sent to the object's process, which serves it; nothing waits on
    // that process. `holder`: the user of the process it goes to, whom
    // that process charges for it when this one may say so.
    status_t clone(uid_t holder, UniqueFd* connection);
    // The user of the process at the other end.
    uid_t peerUid() const { return mPeerUid; }
    bool usable() { return mChannel.usable(); }

    // The object it is kept under as this process's one reference to it
    // (proxy_table.h); pid 0 when it is not.
    void setHome(pid_t pid, uint64_t cookie) {
        mHomePid = pid;
        mHomeCookie = cookie;
    }
    pid_t homePid() const { return mHomePid; }
    uint64_t homeCookie() const { return mHomeCookie; }

  protected:
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
    status_t transactWithin(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                            std::chrono::milliseconds timeout) override;

  private:
    status_t call(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                  const Deadline& deadline);

    CallChannel mChannel;
    uid_t mPeerUid = 0;
    pid_t mHomePid = 0;
    uint64_t mHomeCookie = 0;
};

}  // namespace quorlin::ipc
