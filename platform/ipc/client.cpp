// The client side: the service manager over its socket, and binders that
// talk straight to an object's process on a connection made for them.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "call_chain.h"
#include "connection.h"
#include "death_notices.h"
#include "errors.h"
#include "frame.h"
#include "home_names.h"
#include "ipc_limits.h"
#include "object_server.h"
#include "parcel_objects.h"
#include "protocol.h"
#include "proxy_table.h"
#include "quorlin/ipc.h"
#include "remote_binder.h"
#include "unix_socket.h"

namespace quorlin::ipc {

namespace {

// Whether a call from this thread may wait on its socket alone: not on a
// pool thread, whose calls end with its pool (callsEndedEvent()).
bool mayBlock() {
    return callsEndedEvent() < 0;
}

// Whether this thread's pool is ending.
bool poolEnding() {
    pollfd ended{callsEndedEvent(), POLLIN, 0};
    return ended.fd >= 0 && poll(&ended, 1, 0) > 0;
}

// Waits for `events` on `socket` until the deadline: OK, TIMED_OUT, or
// DEAD_OBJECT when poll itself fails or this thread's pool is ending.
status_t waitFor(int socket, short events, const Deadline& deadline) {
    const int ended = callsEndedEvent();
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd ready[2] = {{socket, events, 0}, {ended, POLLIN, 0}};
        const int polled = poll(ready, ended < 0 ? 1 : 2, timeoutMs);
        if (polled > 0) {
            return ready[0].revents != 0 ? OK : DEAD_OBJECT;
        }
        if (polled == 0) {
            return TIMED_OUT;
        }
        if (errno != EINTR) {
            return DEAD_OBJECT;
        }
    }
}

// Writes a whole frame, its descriptors with the first byte, before the
// deadline. A frame cut short leaves the stream unusable, so any failure
// here but a deadline met before the first byte ends the connection.
status_t sendFrameWithin(int socket, FrameType type, std::initializer_list<Bytes> payload,
                         const std::vector<UniqueFd>& fds, const Deadline& deadline,
                         bool* begun = nullptr) {
    std::vector<int> raw;
    raw.reserve(fds.size());
    for (const UniqueFd& fd : fds) {
        raw.push_back(fd.get());
    }
    // Without a bound a blocking write waits by itself: a large parcel
    // then goes out in as few calls as the socket allows.
    const int flags = deadline || !mayBlock() ? MSG_DONTWAIT : 0;
    const status_t status = writeFrame(
        socket, type, payload, raw, flags, [&] { return waitFor(socket, POLLOUT, deadline); },
        begun);
    return status == OK || status == TIMED_OUT ? status : DEAD_OBJECT;
}

std::atomic<int64_t> gReplySpinMicroseconds{0};

// When reading without sleeping stops for one answer: the spin bound after
// its wait began, never past the deadline; none when the spin is off. The
// bound is for the whole answer, not for each read: a reply that trickles
// in a byte at a time would otherwise keep the caller spinning until its
// last byte.
Deadline spinEndFor(const Deadline& deadline) {
    const int64_t bound = gReplySpinMicroseconds.load(std::memory_order_relaxed);
    if (bound <= 0) {
        return std::nullopt;
    }
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(bound);
    return deadline ? std::min(end, *deadline) : end;
}

// Reads without sleeping until bytes come or `spinEnd` passes: OK when
// bytes came, WOULD_BLOCK when none did, anything else when the connection
// is gone.
status_t spinForBytes(int socket, FrameReceiver& receiver, const Deadline& spinEnd) {
    while (spinEnd && Clock::now() < *spinEnd) {
        if (const status_t received = receiver.receive(socket, false); received != WOULD_BLOCK) {
            return received;
        }
        // Whatever else is ready to run on this CPU goes first: it may be
        // the very process that is to answer.
        sched_yield();
    }
    return WOULD_BLOCK;
}

status_t receiveFrameWithin(int socket, FrameReceiver& receiver, Frame* frame,
                            const Deadline& deadline) {
    const Deadline spinEnd = spinEndFor(deadline);
    for (;;) {
        const status_t status = receiver.next(frame);
        if (status != NOT_ENOUGH_DATA) {
            return status;
        }
        if (const status_t spun = spinForBytes(socket, receiver, spinEnd); spun != WOULD_BLOCK) {
            if (spun != OK) {
                return spun;
            }
            continue;
        }
        // Without a bound a blocking read waits by itself, saving a poll per
        // reply on the common path.
        const bool blocking = !deadline && mayBlock();
        if (!blocking) {
            if (const status_t ready = waitFor(socket, POLLIN, deadline); ready != OK) {
                return ready;
            }
        }
        const status_t received = receiver.receive(socket, blocking);
        if (received != OK && received != WOULD_BLOCK) {
            return received;
        }
    }
}

uid_t peerUidOf(int socket) {
    ucred peer{};
    return peerCredentials(socket, &peer) == OK ? peer.uid : static_cast<uid_t>(-1);
}

}  // namespace

Deadline deadlineAfter(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        return std::nullopt;
    }
    return Clock::now() + timeout;
}

status_t Channel::exchange(FrameType type, std::initializer_list<Bytes> payload,
                           std::vector<UniqueFd> fds, bool oneWay, const Deadline& deadline,
                           Frame* reply) {
    if (!mLink.valid()) {
        return DEAD_OBJECT;
    }
    if (const status_t status = sendFrameWithin(mLink.fd(), type, payload, fds, deadline);
        status != OK) {
        return fail(status == TIMED_OUT ? TIMED_OUT : DEAD_OBJECT);
    }
    if (oneWay) {
        return OK;
    }
    ++mOwedReplies;
    while (mOwedReplies > 1) {
        if (const status_t status = takeReply(deadline, reply); status != OK) {
            return status;
        }
        --mOwedReplies;  // a reply that came too late for its caller
    }
    if (const status_t status = takeReply(deadline, reply); status != OK) {
        return status;
    }
    --mOwedReplies;
    return OK;
}

status_t Channel::fail(status_t status) {
    mLink.close();
    mOwedReplies = 0;
    return status;
}

status_t Channel::takeReply(const Deadline& deadline, Frame* reply) {
    const status_t status = receiveFrameWithin(mLink.fd(), mLink.input(), reply, deadline);
    if (status == TIMED_OUT) {
        return TIMED_OUT;  // still owed: the connection stays usable
    }
    if (status == DEAD_OBJECT && poolEnding()) {
        return DEAD_OBJECT;  // still owed: the far end lives on, and others may call it
    }
    return status == OK ? OK : fail(status == WOULD_BLOCK ? DEAD_OBJECT : status);
}

struct CallChannel::Pending {
    ThreadWaker* waker = nullptr;
    // The waiter may wait in a read of the socket itself: its thread takes
    // no calls of its chain meanwhile.
    bool blockingRead = false;
    // Its thread waits in await() or awaitRoom() and runs no call handed
    // to it (set and read under mLock): only such a waiter is handed the
    // reading, since one still writing its call, or running a call of its
    // chain, would read nothing until that is done, which may wait for the
    // far end to write replies that no one then reads.
    bool awaiting = false;
    // It waits for room to send a one-way call, not for a reply: `done`
    // once some of its object's one-way calls were reported run.
    bool forRoom = false;
    bool done = false;
    status_t status = OK;
    Parcel reply;
};

CallChannel::CallChannel(UniqueFd socket)
    : mLink(std::move(socket), kMaxReplyPayload), mPeerUid(peerUidOf(mLink.fd())) {}

CallChannel::~CallChannel() {
    if (mRoomWatch.valid()) {
        processObjectServer().unwatch(mRoomWatch.get(), mRoomWatchId);
    }
    if (mReplyWatch.valid()) {
        processObjectServer().unwatch(mReplyWatch.get(), mReplyWatchId);
    }
}

status_t CallChannel::send(FrameType type, std::initializer_list<Bytes> payload,
                           std::vector<UniqueFd>& fds, const Deadline& deadline, CallHeader* call,
                           const ServedConnection* numberedOn) {
    bool bringsReturn = false;
    {
        std::unique_lock guard(mWriteLock);
        const auto free = [this] { return !mWriting; };
        if (!deadline) {
            mWriteFree.wait(guard, free);
        } else if (!mWriteFree.wait_until(guard, *deadline, free)) {
            return TIMED_OUT;  // another thread's frame still goes out
        }
        // Whichever call that hands objects over is written first brings
        // the return connection, before any record that needs it. Records
        // numbered on a return connection the far end no longer reads by
        // (one made since took its place) would name the wrong objects:
        // such a call is not sent.
        if (call != nullptr && call->handed != 0) {
            bringsReturn = mReturnUnsent.valid() && mReturnUnsentFor == numberedOn;
            if (!bringsReturn && mReturnAtFarEnd != numberedOn) {
                mWriteFree.notify_one();  // the turn this one was woken for
                return DEAD_OBJECT;
            }
        }
        if (bringsReturn) {
            call->flags |= kFlagBringsReturn;
            fds.push_back(std::move(mReturnUnsent));
        }
        mWriting = true;
    }
    status_t status = sendReleases(deadline, false);
    bool begun = false;
    if (status == OK) {
        status = sendFrameWithin(mLink.fd(), type, payload, fds, deadline, &begun);
    }
    if (bringsReturn) {
        const std::lock_guard guard(mWriteLock);
        if (status == OK || begun) {
            mReturnAtFarEnd = numberedOn;
        } else {
            mReturnUnsent = std::move(fds.back());
            fds.pop_back();
            call->flags &= ~kFlagBringsReturn;
        }
    }
    const bool inStep = status == OK || (status == TIMED_OUT && !begun);
    if (!inStep) {
        breakStream();  // before any release could follow what was cut short
    }
    endWriting();
    if (inStep) {
        return status;  // whole, or nothing of it sent
    }
    return status == TIMED_OUT ? TIMED_OUT : DEAD_OBJECT;
}

void CallChannel::endWriting() {
    bool sent = true;
    for (;;) {
        {
            const std::lock_guard guard(mWriteLock);
            bool waiting = false;
            {
                const std::lock_guard releases(mReleaseLock);
                waiting = !mReleases.empty();
            }
            if (!waiting || !sent) {
                if (waiting) {
                    watchForRoom();
                }
                mWriting = false;
                break;
            }
        }
        // The thread may be the one that reads this connection: it writes
        // only what the socket takes at once, and never waits for room.
        sent = sendReleases(Clock::now() + std::chrono::milliseconds(kAttachWaitMs), true) == OK;
    }
    mWriteFree.notify_one();
}

void CallChannel::watchForRoom() {
    // Else they wait for the next frame or release, as they must once the
    // pool is gone.
    watchSocket(true, &CallChannel::roomCame, &mRoomWatch, &mRoomWatchId);
}

void CallChannel::watchSocket(bool forRoom, void (CallChannel::*fired)(), UniqueFd* watch,
                              uint64_t* id) {
    if (watch->valid()) {
        return;  // watched already
    }
    // A duplicate, so that a socket closed meanwhile is still the one
    // watched, and the watch leaves the epoll set by its own descriptor.
    UniqueFd watched(fcntl(mLink.fd(), F_DUPFD_CLOEXEC, 0));
    auto onEvent = [channel = weak_from_this(), fired] {
        if (const std::shared_ptr<CallChannel> self = channel.lock()) {
            (self.get()->*fired)();
        }
    };
    if (!watched.valid()) {
        return;
    }
    ObjectServer& pool = processObjectServer();
    if ((forRoom ? pool.watchRoom(watched.get(), std::move(onEvent), id)
                 : pool.watchReadable(watched.get(), std::move(onEvent), id)) == OK) {
        *watch = std::move(watched);
    }
}

void CallChannel::roomCame() {
    {
        const std::lock_guard guard(mWriteLock);
        mRoomWatch.reset();  // the pool has dropped the watch
        if (mWriting) {
            return;  // the writer sends them as it ends
        }
        mWriting = true;
    }
    endWriting();
}

void CallChannel::release(uint64_t object, uint64_t count) {
    {
        const std::lock_guard guard(mReleaseLock);
        mReleases.push_back(ReleasedObject{object, count});
        if (mReleases.size() > kMaxUnsentReleases) {
            // A far end that reads nothing while its objects are let go of
            // by the thousand loses the connection, and with it every hold.
            mReleases.clear();
            ::shutdown(mLink.fd(), SHUT_RDWR);
            return;
        }
    }
    {
        const std::lock_guard guard(mWriteLock);
        if (mWriting) {
            return;  // the writer sends it as it ends
        }
        mWriting = true;
    }
    endWriting();
}

status_t CallChannel::sendReleases(const Deadline& deadline, bool ifRoom) {
    for (;;) {
        std::vector<ReleasedObject> batch;
        {
            const std::lock_guard guard(mReleaseLock);
            if (mReleases.empty()) {
                return OK;
            }
            const size_t count = std::min(mReleases.size(), kMaxReleasesPerFrame);
            batch.assign(mReleases.end() - static_cast<ptrdiff_t>(count), mReleases.end());
            mReleases.resize(mReleases.size() - count);
        }
        // A socket that polls writable has room for far more than one
        // release frame, so the write below does not wait.
        pollfd room{mLink.fd(), POLLOUT, 0};
        bool begun = false;
        const status_t status =
            ifRoom && poll(&room, 1, 0) != 1
                ? WOULD_BLOCK
                : sendFrameWithin(mLink.fd(), FrameType::kRelease,
                                  {{batch.data(), batch.size() * sizeof(ReleasedObject)}}, {},
                                  deadline, &begun);
        if (status != OK && begun) {
            breakStream();  // cut short: the stream is out of step
            return DEAD_OBJECT;
        }
        if (status != OK) {
            const std::lock_guard guard(mReleaseLock);
            if (status != WOULD_BLOCK && status != TIMED_OUT) {
                // The far end is gone, and let go of everything with it.
                mReleases.clear();
                return status;
            }
            mReleases.insert(mReleases.end(), batch.begin(), batch.end());
            return status;
        }
    }
}

std::shared_ptr<ServedConnection> CallChannel::returnConnection() {
    const std::lock_guard guard(mLock);
    if (mReturn != nullptr && ObjectServer::isOpen(*mReturn)) {
        return mReturn;
    }
    UniqueFd farEnd;
    mReturn = processObjectServer().serveReturn(mPeerUid, &farEnd);
    if (mReturn != nullptr) {
        const std::lock_guard writing(mWriteLock);
        mReturnUnsent = std::move(farEnd);
        mReturnUnsentFor = mReturn.get();
    }
    return mReturn;
}

status_t CallChannel::call(uint32_t code, uint32_t flags, uint64_t object,
                           const std::vector<HandedObject>& handed,
                           const ServedConnection* numberedOn, const Parcel& data,
                           std::vector<UniqueFd> fds, const Deadline& deadline, Parcel* reply,
                           bool* sent) {
    *sent = false;
    ObjectServer::calledOut();
    const bool oneWay = (flags & FLAG_ONEWAY) != 0;
    // A thread in no chain starts one, and waits for room to: see
    // hasRoomForNewChain().
    const bool startsChain = !oneWay && currentChain() == 0;
    Pending pending;
    pending.waker = oneWay ? nullptr : ThreadWaker::current();
    if (!oneWay && pending.waker == nullptr) {
        return LIMIT_EXCEEDED;
    }
    const uint64_t chain = oneWay ? 0 : startsChain ? newChainId() : currentChain();
    CallHeader header{code, flags, 0, chain, object, static_cast<uint32_t>(handed.size())};
    {
        std::unique_lock lock(mLock);
        if (mBroken) {
            return DEAD_OBJECT;
        }
        status_t room = OK;
        if (oneWay) {
            room = awaitRoom(lock, deadline, [&] { return takeOneWayRoom(object); });
        } else if (startsChain) {
            room = awaitRoom(lock, deadline, [&] { return hasRoomForNewChain(); });
        }
        if (room != OK) {
            return room;
        }
        if (!oneWay) {
            header.callId = mNextCallId++;
            // Another thread's call waits on this connection: the far end
            // is told, so that it reads the connection for both.
            header.flags |= mPending.empty() ? 0u : kFlagOverlaps;
            mPending.emplace(header.callId, &pending);
        }
    }
    // A process that serves no objects gets no calls to run meanwhile, so a
    // call without a bound may wait in the read itself: one system call
    // less per reply. Should the process start serving meanwhile, calls of
    // this chain go to its pool, as for a thread in no chain.
    pending.blockingRead = !deadline && mayBlock() && !processServesObjects();
    // Registered before the call leaves: a callback of its chain may come
    // back before its reply does.
    const ChainScope inChain(chain);
    const ChainWait waiting(pending.blockingRead ? 0 : chain, pending.waker);
    const status_t status = send(FrameType::kTransaction,
                                 {{&header, sizeof(header)},
                                  {handed.data(), handed.size() * sizeof(HandedObject)},
                                  {data.data(), data.dataSize()}},
                                 fds, deadline, &header, numberedOn);
    *sent = status == OK;
    if (status != OK || oneWay) {
        const std::lock_guard guard(mLock);
        if (oneWay && !*sent) {
            oneWayRan(object, 1);  // its room is given back
            roomFreed(nullptr);
        }
        if (!oneWay) {
            mPending.erase(header.callId);
            roomFreed(nullptr);
        }
        return status;
    }
    const status_t answered = await(pending, deadline, reply);
    const std::lock_guard guard(mLock);
    mPending.erase(header.callId);
    if (!pending.done && !mBroken) {
        mAbandoned.insert(header.callId);  // its reply is still owed
        if (!mReading) {
            watchForOwedReplies();
        }
    } else {
        roomFreed(nullptr);
    }
    return answered;
}

template <typename HasRoom>
status_t CallChannel::awaitRoom(std::unique_lock<std::mutex>& lock, const Deadline& deadline,
                                HasRoom hasRoom) {
    if (hasRoom()) {
        return OK;
    }
    Pending pending;
    pending.forRoom = true;
    pending.waker = ThreadWaker::current();
    if (pending.waker == nullptr) {
        return LIMIT_EXCEEDED;
    }
    pending.awaiting = true;
    mRoomWaiters.push_back(&pending);
    status_t result = OK;
    for (;;) {
        if (mBroken) {
            result = DEAD_OBJECT;
            break;
        }
        if (hasRoom()) {
            break;
        }
        pending.done = false;
        // What frees room comes on the socket, which someone must read.
        const status_t status = readOrWait(lock, pending, deadline);
        if (pending.done || mBroken) {
            continue;
        }
        if (status == TIMED_OUT || status == DEAD_OBJECT || status == BAD_MESSAGE) {
            result = status;
            break;
        }
        runHandedCalls(lock, pending);
    }
    std::erase(mRoomWaiters, &pending);
    if (!mReading) {
        handOnReading(&pending);  // should it have been handed the reading as it left
    }
    return result;
}

void CallChannel::runHandedCalls(std::unique_lock<std::mutex>& lock, Pending& pending) {
    pending.awaiting = false;
    if (!mReading && pending.waker->hasHanded()) {
        handOnReading(&pending);
    }
    lock.unlock();
    pending.waker->runHanded();
    lock.lock();
    pending.awaiting = true;
}

bool CallChannel::hasRoomForNewChain() const {
    // Calls given up on still wait at the far end, and count.
    return mPending.size() + mAbandoned.size() < kMaxCallsStartingChainsPerConnection;
}

void CallChannel::roomFreed(const Pending* reader) {
    for (Pending* waiting : mRoomWaiters) {
        waiting->done = true;
        if (waiting != reader) {
            waiting->waker->wake();
        }
    }
}

bool CallChannel::takeOneWayRoom(uint64_t object) {
    // Below what the far end reads ahead on one connection, too: there the
    // connection would not be read until its calls ran, and a call nested
    // in a chain that holds the handlers they need would never be read.
    if (mOneWayInFlightInAll + 1 >= kMaxQueuedOneWayCallsPerConnection) {
        return false;
    }
    size_t& inFlight = mOneWayInFlight[object];
    if (inFlight >= kMaxQueuedOneWayCalls) {
        return false;
    }
    ++inFlight;
    ++mOneWayInFlightInAll;
    return true;
}

void CallChannel::oneWayRan(uint64_t object, uint64_t count) {
    const auto found = mOneWayInFlight.find(object);
    mOneWayInFlightInAll -= count;
    found->second -= count;
    if (found->second == 0) {
        mOneWayInFlight.erase(found);
    }
}

bool CallChannel::takeOneWayRun(const Frame& frame, const Pending* reader) {
    OneWayRun run{};
    if (frame.size != sizeof(run) || !frame.fds.empty() || frame.descriptorsLost) {
        return false;
    }
    std::memcpy(&run, frame.payload, sizeof(run));
    const std::lock_guard guard(mLock);
    const auto found = mOneWayInFlight.find(run.object);
    if (run.count == 0 || found == mOneWayInFlight.end() || run.count > found->second) {
        return false;  // more than was sent
    }
    oneWayRan(run.object, run.count);
    roomFreed(reader);
    return true;
}

status_t CallChannel::attach(UniqueFd end, uid_t holder, uint64_t object) {
    std::vector<UniqueFd> fds;
    fds.push_back(std::move(end));
    {
        const std::lock_guard guard(mLock);
        if (mBroken) {
            return DEAD_OBJECT;
        }
    }
    // A far end that does not read is waited for only briefly: passing a
    // reference on must not hold the thread that passes it.
    const AttachHeader header{holder, 0, object};
    const status_t status = send(FrameType::kAttach, {{&header, sizeof(header)}}, fds,
                                 Clock::now() + std::chrono::milliseconds(kAttachWaitMs));
    return status == TIMED_OUT ? WOULD_BLOCK : status;
}

status_t CallChannel::await(Pending& pending, const Deadline& deadline, Parcel* reply) {
    std::unique_lock lock(mLock);
    pending.awaiting = true;
    for (;;) {
        if (pending.done) {
            if (pending.status == OK) {
                *reply = std::move(pending.reply);
            }
            const status_t status = pending.status;
            pending.awaiting = false;
            lock.unlock();
            // The wake-up of a reply that another thread read for this one.
            pending.waker->clearWake();
            return status;
        }
        if (mBroken) {
            pending.awaiting = false;
            return DEAD_OBJECT;
        }
        bool led = false;
        const status_t status = readOrWait(lock, pending, deadline, &led);
        if (led && mBroken && status != OK && status != WOULD_BLOCK && status != TIMED_OUT) {
            pending.awaiting = false;
            return status;  // what broke the stream, as this call met it
        }
        if (pending.done || mBroken) {
            continue;
        }
        if (status == TIMED_OUT || status == DEAD_OBJECT) {
            // Still owed: its reply is dropped when it comes. Handed the
            // reading as it gave up, it hands it on.
            pending.awaiting = false;
            if (!mReading) {
                handOnReading(&pending);
            }
            return status;
        }
        runHandedCalls(lock, pending);
    }
}

status_t CallChannel::readOrWait(std::unique_lock<std::mutex>& lock, Pending& pending,
                                 const Deadline& deadline, bool* led) {
    status_t status;
    const bool leads = !mReading;
    if (leads) {
        mReading = true;
        lock.unlock();
        status = lead(pending, deadline);
        lock.lock();
        mReading = false;
        handOnReading(&pending);
    } else {
        lock.unlock();
        status = waitFor(pending.waker->fd(), POLLIN, deadline);
        lock.lock();
    }
    if (led != nullptr) {
        *led = leads;
    }
    return status;
}

status_t CallChannel::lead(Pending& pending, const Deadline& deadline) {
    const Deadline spinEnd = spinEndFor(deadline);
    const bool blocking = pending.blockingRead;
    const int ended = callsEndedEvent();
    for (;;) {
        Frame frame;
        const status_t next = mLink.input().next(&frame);
        if (next == OK) {
            if (!takeReply(frame, &pending)) {
                breakStream();
                return BAD_MESSAGE;
            }
            continue;
        }
        if (next != NOT_ENOUGH_DATA) {
            breakStream();
            return next;
        }
        {
            // Every whole frame that came is taken before the call returns:
            // one that breaks the protocol breaks it for this call too, and
            // so do bytes that follow its reply when nothing else is owed.
            const std::lock_guard guard(mLock);
            if (pending.done) {
                if (!pending.forRoom && mLink.input().pending() != 0 && mPending.size() == 1 &&
                    mAbandoned.empty() && mOneWayInFlight.empty()) {
                    mBroken = true;
                    return BAD_MESSAGE;
                }
                return OK;
            }
        }
        status_t received = spinForBytes(mLink.fd(), mLink.input(), spinEnd);
        if (received == WOULD_BLOCK && blocking) {
            received = mLink.input().receive(mLink.fd(), true);
        } else if (received == WOULD_BLOCK) {
            int timeoutMs = -1;
            if (deadline) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
            }
            pollfd ready[3] = {
                {mLink.fd(), POLLIN, 0}, {pending.waker->fd(), POLLIN, 0}, {ended, POLLIN, 0}};
            const int polled = poll(ready, ended < 0 ? 2 : 3, timeoutMs);
            if (polled == 0) {
                return TIMED_OUT;
            }
            if (polled < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return DEAD_OBJECT;
            }
            if (ended >= 0 && ready[2].revents != 0) {
                return DEAD_OBJECT;
            }
            if (ready[1].revents != 0) {
                return WOULD_BLOCK;  // a call of this thread's chain to run
            }
            received = mLink.input().receive(mLink.fd(), false);
        }
        if (received != OK && received != WOULD_BLOCK) {
            breakStream();
            return received == BAD_MESSAGE ? BAD_MESSAGE : DEAD_OBJECT;
        }
    }
}

bool CallChannel::takeReply(Frame& frame, const Pending* reader) {
    if (mIntroduced != Introduced::kNone) {
        bool taken = false;
        if (!checkIntroduction(frame, &taken)) {
            return false;
        }
        if (taken) {
            return true;
        }
    }
    if (frame.type == FrameType::kOneWayRun) {
        return takeOneWayRun(frame, reader);
    }
    ReplyLayout layout;
    if (frame.type != FrameType::kReply || !readReplyLayout(frame, &layout)) {
        return false;
    }
    const ReplyHeader& header = layout.header;
    if (header.status != OK && (!frame.fds.empty() || frame.descriptorsLost)) {
        return false;
    }
    Parcel parcel;
    const auto binderOf = [self = shared_from_this()](const HandedObject& record) {
        return binderForHandedObject(self, record);
    };
    if (header.status == OK &&
        takeParcelWithHanded(mLink.input(), frame, layout.handed, binderOf, &parcel) != OK) {
        return false;
    }
    ThreadWaker* waiter = nullptr;
    {
        const std::lock_guard guard(mLock);
        const auto found = mPending.find(header.callId);
        if (found == mPending.end()) {
            // A reply that came after its caller gave up; any other
            // answers nothing that was asked.
            if (mAbandoned.erase(header.callId) == 0) {
                return false;
            }
            roomFreed(reader);
            return true;
        }
        Pending& pending = *found->second;
        if (pending.done) {
            return false;  // a second reply to one call
        }
        pending.status = header.status;
        pending.reply = std::move(parcel);
        pending.done = true;
        waiter = &pending != reader ? pending.waker : nullptr;
    }
    // Woken once the lock is free, which the waiter takes first thing.
    if (waiter != nullptr) {
        waiter->wake();
    }
    return true;
}

void CallChannel::expectIntroduction(const HomeName& home, pid_t claimer, bool prove) {
    mIntroduced = Introduced::kAwaited;
    mNamed = home;
    mClaimer = claimer;
    // Without credentials no introduction proves anything: it is taken,
    // and the name stays a claim.
    mProve = prove && enablePassCredentials(mLink.fd()) == OK;
    if (mProve) {
        mLink.input().passCredentials();
    }
}

bool CallChannel::checkIntroduction(const Frame& frame, bool* taken) {
    if (mIntroduced == Introduced::kProven) {
        // The process that made the connection may have kept the end it
        // sent the home, and write here too: never under the home's pid.
        return frame.type != FrameType::kIntroduce && frame.hasSender && frame.oneWriter &&
               frame.sender.pid == mNamed.pid;
    }
    mIntroduced = Introduced::kNone;  // the first frame is read: its chance passes
    if (frame.type != FrameType::kIntroduce) {
        return true;
    }
    if (frame.size != sizeof(Introduction) || !frame.fds.empty() || frame.descriptorsLost) {
        return false;
    }
    *taken = true;
    if (mProve && introducedAs(frame, mNamed)) {
        mIntroduced = Introduced::kProven;
        setHomePid(mNamed.pid);
        referenceIntroduced(*this, mNamed, mClaimer);
    }
    return true;
}

bool CallChannel::readIntroduction() {
    {
        const std::lock_guard guard(mLock);
        if (mReading || mBroken) {
            return false;  // the reader takes it, when it comes
        }
        mReading = true;
    }
    status_t status = OK;
    if (mIntroduced == Introduced::kAwaited) {
        status = mLink.input().receive(mLink.fd(), false);
        while (status == OK) {
            Frame frame;
            status = mLink.input().next(&frame);
            if (status == OK && !takeReply(frame, nullptr)) {
                status = BAD_MESSAGE;
            }
        }
    }
    const bool proven = mIntroduced == Introduced::kProven;
    if (status != OK && status != WOULD_BLOCK && status != NOT_ENOUGH_DATA) {
        breakStream();
    }
    const std::lock_guard guard(mLock);
    mReading = false;
    handOnReading(nullptr);
    return proven;
}

bool CallChannel::usable() {
    {
        const std::lock_guard guard(mLock);
        if (mBroken) {
            return false;
        }
    }
    pollfd far{mLink.fd(), POLLRDHUP, 0};
    return poll(&far, 1, 0) == 0;
}

void CallChannel::handOnReading(const Pending* self) {
    // Never to `self`: it returns now (its bound passed) or looks again by
    // itself. Woken instead of another, it would leave that one waiting
    // for a reply that no thread reads.
    for (const auto& [id, waiting] : mPending) {
        if (waiting != self && waiting->awaiting && !waiting->done) {
            waiting->waker->wake();
            return;
        }
    }
    for (Pending* waiting : mRoomWaiters) {
        if (waiting != self && waiting->awaiting) {
            waiting->waker->wake();
            return;
        }
    }
    watchForOwedReplies();
}

void CallChannel::watchForOwedReplies() {
    if (!mAbandoned.empty() && !mBroken) {
        // Else the next waiter reads them, as it must once the pool is gone.
        watchSocket(false, &CallChannel::repliesCame, &mReplyWatch, &mReplyWatchId);
    }
}

void CallChannel::repliesCame() {
    {
        const std::lock_guard guard(mLock);
        mReplyWatch.reset();  // the pool has dropped the watch
        if (mReading || mBroken || mAbandoned.empty()) {
            return;  // a waiter reads, and hands the reading on as it ends
        }
        mReading = true;
    }
    // Only what came: the thread is the pool's, and the rest may be long.
    status_t status = OK;
    for (;;) {
        Frame frame;
        const status_t next = mLink.input().next(&frame);
        if (next == OK) {
            if (!takeReply(frame, nullptr)) {
                status = BAD_MESSAGE;
                break;
            }
            continue;
        }
        status = next != NOT_ENOUGH_DATA ? next : mLink.input().receive(mLink.fd(), false);
        if (status != OK) {
            break;  // WOULD_BLOCK once all that came is taken
        }
    }
    if (status != WOULD_BLOCK) {
        breakStream();
    }
    const std::lock_guard guard(mLock);
    mReading = false;
    handOnReading(nullptr);  // and watches again, should replies still be owed
}

void CallChannel::breakStream() {
    // Nothing more is written: bytes after a frame cut short would be read
    // as the rest of it. The far end then hangs up, which death notices
    // tell of.
    ::shutdown(mLink.fd(), SHUT_WR);
    const std::lock_guard guard(mLock);
    mBroken = true;
    for (const auto& [id, waiting] : mPending) {
        waiting->waker->wake();
    }
    for (Pending* waiting : mRoomWaiters) {
        waiting->waker->wake();
    }
}

RemoteBinder::RemoteBinder(UniqueFd socket)
    : mChannel(std::make_shared<CallChannel>(std::move(socket))) {}

RemoteBinder::RemoteBinder(std::shared_ptr<CallChannel> channel, uint64_t object, uint64_t cookie)
    : mChannel(std::move(channel)), mObject(object), mCookie(cookie), mReceipts(1) {}

RemoteBinder::~RemoteBinder() {
    forgetReference(this);
    forgetDeaths(this);
    if (mObject != 0) {
        mChannel->release(mObject, mReceipts.load(std::memory_order_relaxed));
    }
}

status_t RemoteBinder::linkToDeath(const sp<DeathRecipient>& recipient) {
    if (recipient == nullptr) {
        return BAD_VALUE;
    }
    return linkDeath(this, mChannel->socket(), recipient);
}

status_t RemoteBinder::unlinkToDeath(const sp<DeathRecipient>& recipient) {
    return unlinkDeath(this, recipient);
}

status_t RemoteBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // The library answers the interface query without running a handler,
    // so a service that leaves it unanswered is hung: the caller, who may
    // be listing every service, does not wait on it without end.
    const std::chrono::milliseconds timeout =
        code == INTERFACE_QUERY_CODE ? std::chrono::milliseconds(kInterfaceQueryTimeoutMs)
                                     : kNoTimeout;
    return call(code, data, reply, flags, deadlineAfter(timeout));
}

status_t RemoteBinder::transactWithin(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, std::chrono::milliseconds timeout) {
    return call(code, data, reply, flags, deadlineAfter(timeout));
}

status_t RemoteBinder::clone(uid_t holder, UniqueFd* connection) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return lastErrorStatus();
    }
    UniqueFd served(ends[0]);
    UniqueFd given(ends[1]);
    // Named after the object's home, as its own connections are, so that
    // it comes home at once should it be passed back there.
    HomeName home;
    if (peerHomeName(mChannel->socket(), &home)) {
        home.cookie = mObject != 0 ? mCookie : home.cookie;
        bindHomeName(served.get(), home);
    }
    if (const status_t status = mChannel->attach(std::move(served), holder, mObject);
        status != OK) {
        return status;
    }
    *connection = std::move(given);
    return OK;
}

status_t RemoteBinder::call(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                            const Deadline& deadline) {
    if (data.dataSize() > Parcel::kMaxDataSize) {
        return PARCEL_TOO_LARGE;
    }
    CallChannel& channel = *mChannel;
    // The data's own objects go by number on the return connection, which
    // is made only for a call that passes one.
    std::shared_ptr<ServedConnection> returns;
    if (hasLocalObject(data)) {
        returns = channel.returnConnection();
    }
    HandOut number;
    if (returns != nullptr) {
        number = [&returns](const sp<IBinder>& local, HandedObject* record) {
            return processObjectServer().handOut(*returns, local, record);
        };
    }
    std::vector<UniqueFd> fds;
    std::vector<HandedObject> handed;
    status_t status = objectsToWire(data, nullptr, peerUid(), number, &fds, &handed);
    bool sent = false;
    if (status == OK) {
        status = channel.call(code, flags, mObject, handed, returns.get(), data, std::move(fds),
                              deadline, reply, &sent);
    }
    if (!sent && !handed.empty()) {
        processObjectServer().takeBack(*returns, handed);
    }
    return status;
}

namespace {

status_t openManager(const std::string& path, UniqueFd* socket, uid_t* impostor) {
    uid_t managerUid = 0;
    return ipc::connectToManager(path, socket, impostor != nullptr ? impostor : &managerUid);
}

}  // namespace

}  // namespace quorlin::ipc

namespace quorlin {

void setReplySpin(std::chrono::microseconds bound) {
    ipc::gReplySpinMicroseconds.store(bound.count(), std::memory_order_relaxed);
}

using ipc::Channel;
using ipc::Frame;
using ipc::FrameType;
using ipc::RemoteBinder;
using ipc::UniqueFd;

// Requests to the manager and their replies, one at a time. The manager may
// close an idle connection, or restart: the next request connects again.
class SocketServiceManager::Connection {
  public:
    Connection(std::string path, UniqueFd socket)
        : mPath(std::move(path)),
          mChannel(std::make_unique<Channel>(std::move(socket), kMaxReply)) {}

    status_t request(FrameType type, const Parcel& payload, FrameType replyType, Parcel* reply,
                     UniqueFd* passed) {
        const std::lock_guard guard(mLock);
        status_t status = requestOnce(type, payload, replyType, reply, passed);
        // Requests are idempotent, so one that met a connection the manager
        // had closed meanwhile is sent once more on a new one.
        if (status == DEAD_OBJECT && reopen() == OK) {
            status = requestOnce(type, payload, replyType, reply, passed);
        }
        return status;
    }

    bool connected() {
        const std::lock_guard guard(mLock);
        return mChannel->connected() || reopen() == OK;
    }

  private:
    static constexpr size_t kMaxReply = ipc::kMaxManagerReply;

    status_t reopen() {
        UniqueFd socket;
        if (const status_t status = ipc::openManager(mPath, &socket, nullptr); status != OK) {
            return status;
        }
        mChannel = std::make_unique<Channel>(std::move(socket), kMaxReply);
        return OK;
    }

    status_t requestOnce(FrameType type, const Parcel& payload, FrameType replyType, Parcel* reply,
                         UniqueFd* passed) {
        if (!mChannel->connected()) {
            return DEAD_OBJECT;
        }
        Frame frame;
        if (const status_t status = mChannel->exchange(type, {{payload.data(), payload.dataSize()}},
                                                       {}, false, std::nullopt, &frame);
            status != OK) {
            return status;
        }
        if (frame.type != replyType || frame.fds.size() > 1 || frame.descriptorsLost ||
            ipc::payloadParcel(frame, reply) != OK) {
            return mChannel->fail(BAD_MESSAGE);
        }
        passed->reset();
        if (!frame.fds.empty()) {
            *passed = std::move(frame.fds[0]);
        }
        return OK;
    }

    std::mutex mLock;
    std::string mPath;
    std::unique_ptr<Channel> mChannel;
};

SocketServiceManager::SocketServiceManager(std::unique_ptr<Connection> connection)
    : mConnection(std::move(connection)) {}

SocketServiceManager::~SocketServiceManager() = default;

status_t SocketServiceManager::connect(const std::string& path, sp<SocketServiceManager>* manager) {
    return connect(path, manager, nullptr);
}

status_t SocketServiceManager::connect(const std::string& path, sp<SocketServiceManager>* manager,
                                       uid_t* impostor) {
    UniqueFd socket;
    if (const status_t status = ipc::openManager(path, &socket, impostor); status != OK) {
        return status;
    }
    *manager = sp<SocketServiceManager>(
        new SocketServiceManager(std::make_unique<Connection>(path, std::move(socket))));
    (*manager)->mPath = path;
    return OK;
}

bool SocketServiceManager::connected() const {
    return mConnection->connected();
}

sp<IBinder> SocketServiceManager::findService(const String16& name) {
    sp<IBinder> binder;
    lookupService(name, &binder);
    return binder;
}

Vector<String16> SocketServiceManager::serviceNames() {
    Vector<String16> names;
    listServices(&names);
    return names;
}

status_t SocketServiceManager::lookupService(const String16& name, sp<IBinder>* binder) {
    Parcel request;
    request.writeString16(name);
    Parcel reply;
    UniqueFd socket;
    if (const status_t status = mConnection->request(FrameType::kLookup, request,
                                                     FrameType::kLookupReply, &reply, &socket);
        status != OK) {
        return status;
    }
    int32_t status;
    if (reply.readInt32(&status) != OK || (status == OK) != socket.valid()) {
        return BAD_MESSAGE;
    }
    if (status != OK) {
        return status;
    }
    *binder = ipc::binderForConnection(std::move(socket), ipc::NameWitness::kManager);
    return OK;
}

status_t SocketServiceManager::listServices(Vector<String16>* names) {
    Vector<String16> all;
    for (;;) {
        // Pages continue after the last name received, so the listing stays
        // in order and whole even while names come and go.
        Parcel request;
        request.writeString16(all.empty() ? String16() : all.back());
        Parcel reply;
        UniqueFd unexpected;
        if (const status_t status = mConnection->request(
                FrameType::kList, request, FrameType::kListReply, &reply, &unexpected);
            status != OK) {
            return status;
        }
        int32_t status;
        int32_t more;
        if (unexpected.valid() || reply.readInt32(&status) != OK || reply.readInt32(&more) != OK) {
            return BAD_MESSAGE;
        }
        if (status != OK) {
            return status;
        }
        const size_t before = all.size();
        while (!reply.atEnd()) {
            String16 name;
            if (reply.readString16(&name) != OK || (!all.empty() && !(all.back() < name))) {
                return BAD_MESSAGE;
            }
            all.push_back(std::move(name));
        }
        if (more == 0) {
            break;
        }
        if (all.size() == before) {
            return BAD_MESSAGE;  // a page that moves nothing on would never end
        }
    }
    *names = std::move(all);
    return OK;
}

sp<ServiceManager> defaultServiceManager() {
    // One connection per process; it connects again by itself when the
    // manager closed it or restarted.
    static std::mutex lock;
    static sp<SocketServiceManager> manager;
    std::lock_guard guard(lock);
    if (manager == nullptr || !manager->connected()) {
        manager = nullptr;
        SocketServiceManager::connect(ipc::serviceManagerPath(), &manager);
    }
    return manager;
}

}  // namespace quorlin
