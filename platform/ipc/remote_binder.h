// References to objects in other processes: requests and replies on one
// socket, and the binder that sends transactions over it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "connection.h"
#include "frame.h"
#include "home_names.h"
#include "quorlin/binder.h"
#include "unique_fd.h"

namespace quorlin::ipc {

struct ServedConnection;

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
    Channel(UniqueFd socket, size_t maxReply) : mLink(std::move(socket), maxReply) {}

    // Held while a request is sent and its reply read.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mLock); }

    // Sends one frame with `fds` and, unless `oneWay`, takes its reply,
    // within the deadline.
    status_t exchange(FrameType type, std::initializer_list<Bytes> payload,
                      std::vector<UniqueFd> fds, bool oneWay, const Deadline& deadline,
                      Frame* reply);
    status_t fail(status_t status);

    FrameReceiver& receiver() { return mLink.input(); }
    bool connected() const { return mLink.valid(); }
    // The socket, for a caller that holds the lock; -1 once failed.
    int socket() const { return mLink.fd(); }

  private:
    status_t takeReply(const Deadline& deadline, Frame* reply);

    std::mutex mLock;
    Connection mLink;
    size_t mOwedReplies = 0;
};

// Calls and their replies on one socket, many at a time: each call has an
// id, and its reply is matched by it. A waiting thread reads the socket
// itself when no other does (so a lone call costs one round trip and no
// wake-up); replies for others are handed to them, a late one (its caller
// gave up) is dropped, and calls of the waiting thread's own chain that
// reach the process meanwhile run on it. Once the stream is broken, every
// call gets DEAD_OBJECT.
//
// The far end may hand this one its objects by number (HandedObject): each
// becomes a reference that calls over this same connection, and says when
// it is let go of (release()).
class CallChannel : public std::enable_shared_from_this<CallChannel> {
  public:
    explicit CallChannel(UniqueFd socket);
    ~CallChannel();
    CallChannel(const CallChannel&) = delete;
    CallChannel& operator=(const CallChannel&) = delete;

    // Sends one call to `object` (0: the connection's own) and, unless it
    // is one-way, waits for its reply within the deadline: the reply's
    // status, with its parcel in `reply`. `handed`: the data's objects
    // numbered on the return connection `numberedOn` (returnConnection()). `*sent` says
    // whether the call left: when not, nothing of it reached the far end.
    status_t call(uint32_t code, uint32_t flags, uint64_t object,
                  const std::vector<HandedObject>& handed, const ServedConnection* numberedOn,
                  const Parcel& data, std::vector<UniqueFd> fds, const Deadline& deadline,
                  Parcel* reply, bool* sent);
    // The connection this process serves for the far end, on which it
    // numbers the objects it passes in calls: made at the first need, and
    // again once the far end has closed it; its other end goes with the
    // next call that hands an object over. Null past a bound.
    std::shared_ptr<ServedConnection> returnConnection();
    // Sends `end` to be served as one more connection to `object`, for a
    // process of `holder`; waits at most kAttachWaitMs for room (then
    // WOULD_BLOCK).
    status_t attach(UniqueFd end, uid_t holder, uint64_t object);
    // Tells the far end that `count` of the times it handed `object` are
    // let go of. Never waits: the release goes out now, or as the frame
    // being written ends, when the socket has room, else once it has some
    // (the process's pool watches for it) or ahead of the next frame;
    // should the connection end first, the far end lets go of everything
    // anyway.
    void release(uint64_t object, uint64_t count);
    // The socket; valid as long as the channel.
    int socket() const { return mLink.fd(); }
    uid_t peerUid() const { return mPeerUid; }
    // The process that serves the far end, when it is known for sure; 0
    // when not. Its objects handed by number are named after it.
    pid_t homePid() const { return mHomePid.load(std::memory_order_acquire); }
    void setHomePid(pid_t pid) { mHomePid.store(pid, std::memory_order_release); }
    // Whether calls may still be answered: the stream is whole and its far
    // end has not hung up.
    bool usable();

    // The far end is named `home`, a name its home may prove true in the
    // first frame it writes (kIntroduce, when another process made the
    // connection and passed it on), which is taken once, there alone.
    // When `prove` (the name is only claimed, by `claimer`: 0 when
    // unknown), frames are read with their writers' credentials (SO_PASSCRED
    // is set here), and an introduction that proves the name makes the
    // connection its home's: its reference the object's own in the proxy
    // table, its objects handed by number named after the home, and any
    // later frame that the home did not write a breach. Before any read.
    void expectIntroduction(const HomeName& home, pid_t claimer, bool prove);
    // Takes what came, without waiting, while an introduction is still
    // awaited and no other thread reads: true once the home proved its name.
    bool readIntroduction();

  private:
    struct Pending;

    // `call`: the header of a call frame among `payload`, whose handed
    // records are numbered on `numberedOn`; it brings that return
    // connection when the far end does not have it yet.
    status_t send(FrameType type, std::initializer_list<Bytes> payload, std::vector<UniqueFd>& fds,
                  const Deadline& deadline, CallHeader* call = nullptr,
                  const ServedConnection* numberedOn = nullptr);
    // With the turn to write: sends the releases waiting, up to the
    // deadline; only while the socket has room, when `ifRoom` (then
    // WOULD_BLOCK when some are left for want of it).
    status_t sendReleases(const Deadline& deadline, bool ifRoom);
    // Gives the turn to write up, once the releases that came meanwhile
    // went out as far as the socket has room for them: no later frame may
    // come to bring them.
    void endWriting();
    // With mWriteLock held: the pool is to send the releases left once the
    // socket has room (roomCame()).
    void watchForRoom();
    void roomCame();
    // Has the pool run `fired` once the socket has room (`forRoom`) or
    // bytes to read, unless `*watch` is set already: a duplicate of the
    // socket that the pool watches, named `*id`.
    void watchSocket(bool forRoom, void (CallChannel::*fired)(), UniqueFd* watch, uint64_t* id);
    status_t await(Pending& pending, const Deadline& deadline, Parcel* reply);
    // With mLock held in `lock`: runs the calls of its chain handed to the
    // thread of `pending`, a waiter that does not read. Such a call may run
    // long: meanwhile the waiter is not handed the reading, and when no
    // thread reads, another waiter does.
    void runHandedCalls(std::unique_lock<std::mutex>& lock, Pending& pending);
    // With mLock held in `lock`: reads the socket for `pending` (lead()),
    // and hands the reading on after, when no other thread reads it; else
    // waits for its thread's wake-up. `*led`, if given, says which.
    status_t readOrWait(std::unique_lock<std::mutex>& lock, Pending& pending,
                        const Deadline& deadline, bool* led = nullptr);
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
    // With mLock held: while replies are owed to calls given up on and no
    // waiter reads, the pool reads them as they come (repliesCame()). The
    // far end stops reading a connection while its replies wait to be
    // written, so unread replies would hold up every call written after.
    void watchForOwedReplies();
    void repliesCame();
    // With mLock held in `lock`: waits until `hasRoom()`, which takes the
    // room, reading the connection for what frees some when no other
    // thread does. TIMED_OUT at the deadline, with nothing sent.
    template <typename HasRoom>
    status_t awaitRoom(std::unique_lock<std::mutex>& lock, const Deadline& deadline,
                       HasRoom hasRoom);
    // With mLock held: a thread in no chain may start one with a call. The
    // far end stops reading a connection with kMaxCallsPerConnection calls
    // waiting for a handler, and a call nested in a chain that holds those
    // handlers would then never be read; such calls never wait for room,
    // and calls that start chains keep below the far end's bound.
    bool hasRoomForNewChain() const;
    // With mLock held: what a waiter for room waits on may have changed.
    void roomFreed(const Pending* reader);
    // With mLock held: one more of the kMaxQueuedOneWayCalls one-way calls
    // to `object` that may be in flight, if there is room for it there and
    // on the connection.
    bool takeOneWayRoom(uint64_t object);
    // With mLock held: `count` of the calls in flight to `object` are done.
    void oneWayRan(uint64_t object, uint64_t count);
    // A kOneWayRun frame: false when it reports more than was sent.
    bool takeOneWayRun(const Frame& frame, const Pending* reader);
    // What the introduction awaited or given makes of `frame`, with the
    // turn to read: false when it breaks the protocol, `*taken` when it was
    // the introduction itself.
    bool checkIntroduction(const Frame& frame, bool* taken);

    enum class Introduced : uint8_t {
        kNone,     // none expected, or its chance has passed
        kAwaited,  // the first frame may be one
        kProven,   // the home proved the name: every frame must be its own
    };

    // The socket and its frames: read only by the waiter that reads,
    // written with the turn to write.
    Connection mLink;
    uid_t mPeerUid;
    std::atomic<pid_t> mHomePid{0};
    std::shared_ptr<ServedConnection> mReturn;  // under mLock
    // Under mWriteLock: the far end of a return connection until a call
    // takes it, which connection that is, and the one the far end has.
    UniqueFd mReturnUnsent;
    const ServedConnection* mReturnUnsentFor = nullptr;
    const ServedConnection* mReturnAtFarEnd = nullptr;
    std::mutex mReleaseLock;
    std::vector<ReleasedObject> mReleases;  // not yet sent
    // One frame's bytes at a time; a writer waits for its turn no longer
    // than its call's bound.
    std::mutex mWriteLock;
    std::condition_variable mWriteFree;
    bool mWriting = false;
    // Under mWriteLock: the duplicate of the socket the pool watches for
    // room while releases wait for it, and its watch.
    UniqueFd mRoomWatch;
    uint64_t mRoomWatchId = 0;
    std::mutex mLock;
    std::unordered_map<uint64_t, Pending*> mPending;
    std::unordered_set<uint64_t> mAbandoned;  // calls given up on, still owed a reply
    // The duplicate of the socket the pool watches for owed replies, and
    // its watch.
    UniqueFd mReplyWatch;
    uint64_t mReplyWatchId = 0;
    // One-way calls sent to each object and not yet reported run, and the
    // senders that wait for room.
    std::unordered_map<uint64_t, size_t> mOneWayInFlight;
    size_t mOneWayInFlightInAll = 0;
    std::vector<Pending*> mRoomWaiters;
    uint64_t mNextCallId = 1;
    bool mReading = false;  // a waiter reads the socket
    bool mBroken = false;
    // Only the waiter that reads, once set before the first read.
    Introduced mIntroduced = Introduced::kNone;
    HomeName mNamed;
    pid_t mClaimer = 0;
    bool mProve = false;
};

// A reference to an object in another process: a connection that the
// object's process serves, bound to that one object, or an object that
// process handed out by number on such a connection.
class RemoteBinder : public IBinder {
  public:
    explicit RemoteBinder(UniqueFd socket);
    // `object`, handed out once on `channel`'s connection under `cookie`.
    RemoteBinder(std::shared_ptr<CallChannel> channel, uint64_t object, uint64_t cookie);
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
    uid_t peerUid() const { return mChannel->peerUid(); }
    bool usable() { return mChannel->usable(); }
    CallChannel& channel() { return *mChannel; }
    // Whether it is `object` handed out on `channel`.
    bool isHanded(const CallChannel& channel, uint64_t object) const {
        return mChannel.get() == &channel && mObject == object && object != 0;
    }
    // It was handed out once more, and has that much more to release.
    void handedAgain() { mReceipts.fetch_add(1, std::memory_order_relaxed); }

    // The object it is kept under as this process's one reference to it
    // (proxy_table.h), and the process that only claims it is that object
    // (0: none, the name is vouched for); pid 0 when it is not kept.
    void setHome(pid_t pid, uint64_t cookie, pid_t claimer) {
        mHomePid = pid;
        mHomeCookie = cookie;
        mClaimer = claimer;
    }
    pid_t homePid() const { return mHomePid; }
    uint64_t homeCookie() const { return mHomeCookie; }
    pid_t claimer() const { return mClaimer; }

  protected:
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
    status_t transactWithin(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                            std::chrono::milliseconds timeout) override;

  private:
    status_t call(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                  const Deadline& deadline);
    std::shared_ptr<CallChannel> mChannel;
    uint64_t mObject = 0;  // 0: the connection's own
    uint64_t mCookie = 0;  // a handed object's, from its home
    std::atomic<uint64_t> mReceipts{0};
    pid_t mHomePid = 0;
    uint64_t mHomeCookie = 0;
    pid_t mClaimer = 0;
};

}  // namespace quorlin::ipc
