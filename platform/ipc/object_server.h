// Connections bound to local objects, served on a pool of threads: the
// callers of a ServiceHost's services and the objects this process hands
// out to others, and the hang-ups death notices wait for.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fair_queue.h"
#include "frame.h"
#include "quorlin/binder.h"
#include "quorlin/service.h"
#include "unique_fd.h"
#include "user_accounts.h"

namespace quorlin::ipc {

class CallChannel;
struct ServedConnection;
struct IncomingCall;

// Every connection sits in one epoll set, edge-triggered; idle pool threads
// wait in it, and each event wakes one, which reads what came and takes the
// first call it queued itself. A thread that has answered a call of a
// connection with no other call under way then waits on that connection
// alone (linger()), out of epoll's notice, for the caller's next call, its
// end, or its group's: a caller that calls one call after another wakes
// the thread that waits on its own socket and has its call run there,
// with no epoll_ctl. Such threads are beside the handlers, one fewer than
// a group's handlers at most. A thread in epoll gives back to epoll a
// connection unwatched while its call runs for kUnpolledMs, so that a call
// sent beside that one is read, and a handler that calls out of the process
// gives back its own first. A connection is read by one thread at a time,
// and the calls read from it are queued for the handlers: two-way calls run
// side by side, up to setMaxThreads() at once, taken in turn by user
// (FairQueue); one-way calls run one at a time per object, in the order
// sent, and each sender is told as they run (kOneWayRun), so that it never
// has more than kMaxQueuedOneWayCalls of them queued for one object. A call
// of a chain that a thread of this process waits in runs on that thread
// (call_chain.h), and the interface query is answered by the thread that
// reads it, so neither needs a free handler. A connection with
// kMaxCallsPerConnection calls waiting for a handler or
// kMaxQueuedOneWayCallsPerConnection one-way calls waiting, or whose caller
// does not read its replies, is not read until that clears: its caller's
// socket fills and it waits, and nothing here grows for it. The object of a
// connection is held while the connection is open or a call of it is waiting
// or running; it is released when the other end closes, and the other end
// stays open while any process holds it or it is in flight.
//
// Connections are served in groups, each with a handler bound of its own
// (a ServiceHost's services are one; the objects the process hands out
// another): one pool serves them all, and holds at most one thread more
// than the bounds of the groups that have something to serve.
class ObjectServer {
  public:
    struct Group;
    using GroupRef = std::shared_ptr<Group>;

    ObjectServer();
    // Ends the threads and closes every connection (shutdown()).
    ~ObjectServer();
    ObjectServer(const ObjectServer&) = delete;
    ObjectServer& operator=(const ObjectServer&) = delete;

    // How many handlers of the server's own group may run at once. At
    // least 1.
    void setMaxThreads(size_t threads);
    // A new group of connections, with kDefaultMaxServiceThreads handlers.
    GroupRef addGroup();
    void setMaxThreads(Group& group, size_t threads);
    // Ends a group: its connections closed, its calls not yet begun
    // dropped, the calls its handlers make to other processes ended
    // (DEAD_OBJECT), and its running handlers waited for. The others are
    // served on.
    void endGroup(const GroupRef& group);
    // OK once the server could make its epoll set.
    status_t status() const;

    // Serves `socket`, which must hold credentials of each frame's writer
    // (SO_PASSCRED) or fall back to `lookedUpBy`, as a connection to
    // `object`, charged to `lookedUpBy.uid`. LIMIT_EXCEEDED, the socket
    // closed, past a bound on connections or descriptors. The first call
    // starts the pool.
    status_t serve(UniqueFd socket, const sp<IBinder>& object, CallerIdentity lookedUpBy);
    // The same, in `group`.
    status_t serve(UniqueFd socket, const sp<IBinder>& object, CallerIdentity lookedUpBy,
                   const GroupRef& group);
    // Runs `onHangUp` on the pool, once, when the far end of `socket` hangs
    // up, unless unwatch() comes first; `socket` must stay open until then.
    // `*id` names the watch. The first watch starts the pool.
    status_t watchHangUp(int socket, std::function<void()> onHangUp, uint64_t* id);
    // The same for room to write in `socket` (or its end): `onRoom` runs
    // once the socket has some, at once should it have some already.
    status_t watchRoom(int socket, std::function<void()> onRoom, uint64_t* id);
    // The same for bytes to read in `socket`.
    status_t watchReadable(int socket, std::function<void()> onReadable, uint64_t* id);
    void unwatch(int socket, uint64_t id);
    // Serves `socket` as serve() does, as one connection to several
    // objects: `objects[k]` is numbered k + 1 on it, as if handed out
    // there, and nothing is the connection's own object. A null entry
    // keeps its number unused.
    status_t serveNamed(UniqueFd socket, const std::vector<sp<IBinder>>& objects,
                        CallerIdentity lookedUpBy, const GroupRef& group);
    // A new connection to the local `object`, served here and charged to
    // `uid`, the process that is to get `peerEnd`; in the group of
    // `repliedOn`, the connection whose reply hands it out, when given.
    // `*served`, when asked for, is the new connection, for withdraw().
    status_t exportObject(const sp<IBinder>& object, uid_t uid, UniqueFd* peerEnd,
                          const ServedConnection* repliedOn = nullptr,
                          std::shared_ptr<ServedConnection>* served = nullptr);
    // Closes, with its charge, a connection exportObject() made whose
    // other end never left this process: a reply that could not carry it.
    void withdraw(const std::shared_ptr<ServedConnection>& connection);

    // Ends the threads and closes every connection; the server serves no more.
    void shutdown();

    // Called by a thread before it calls another process: should it run a
    // call of a connection that it keeps out of epoll's notice meanwhile,
    // the connection is watched again, as a call of the chain may come
    // back on it.
    static void calledOut();

    using ConnectionRef = std::shared_ptr<ServedConnection>;

    // A new return connection for a connection to a process of `holder`:
    // served here with no object of its own, only those numbered on it
    // (handOut), which its far end, `*peerEnd`, is to call. Null past a
    // bound.
    ConnectionRef serveReturn(uid_t holder, UniqueFd* peerEnd);
    // Numbers the local `object` on `connection` for its far end, or counts
    // it handed once more; false when it must travel as a connection (the
    // holder's share is used up, the connection closed).
    bool handOut(ServedConnection& connection, const sp<IBinder>& object, HandedObject* record);
    // Takes back what a parcel that was not sent after all had numbered.
    void takeBack(ServedConnection& connection, const std::vector<HandedObject>& records);
    // Whether the connection is still served.
    static bool isOpen(ServedConnection& connection);

  private:
    using Work = std::function<void()>;

    // `callerMayHaveCalled`: the connection's other end has been with its
    // caller for a while, and a call it sent is read at once.
    status_t admit(ConnectionRef connection, bool callerMayHaveCalled);
    void forget(ServedConnection& connection);
    ConnectionRef find(uint64_t id);
    // Reads and writes what the connection has ready; one thread at a time
    // per connection, whichever asks first: later asks make it look again.
    void process(const ConnectionRef& connection);
    // The rest of process() for a thread that holds the turn to process,
    // having seen `seen` asks: processes until no more came meanwhile.
    void processWhileAsked(const ConnectionRef& connection, uint32_t seen);
    // `*readSome` says whether any bytes came.
    void processOnce(const ConnectionRef& connection, bool* readSome = nullptr);
    // With mPoolLock held.
    bool mayLinger(const ServedConnection& connection);
    void linger(const ConnectionRef& connection);
    bool unwatch(const ConnectionRef& connection);
    void rewatch(const ConnectionRef& connection);
    void rewatchStale();
    void leaveUnpolled(const ConnectionRef& connection);
    void markPolled(ServedConnection& connection);
    // Wakes the threads that linger on connections of `group` (every group
    // when null): their sockets are shut, as the connections end.
    void shutLingered(const Group* group);
    // Whether epoll reports the connection's events.
    bool watchConnection(const ConnectionRef& connection, bool watch);
    // With the connection's write lock held: its flag and its place in
    // mUnwatched.
    void markUnwatched(const ConnectionRef& connection, bool unwatched);
    void markWatched(ServedConnection& connection);
    // False when the frame breaks the protocol.
    bool takeFrame(const ConnectionRef& connection, Frame& frame);
    bool takeCall(const ConnectionRef& connection, Frame& frame);
    bool takeAttach(const ConnectionRef& connection, Frame& frame);
    bool takeRelease(ServedConnection& connection, Frame& frame);
    // Takes the return connection a call brings, its frame's last descriptor.
    bool takeReturn(ServedConnection& connection, Frame& frame);
    void answer(IncomingCall& call);
    void sendReply(ServedConnection& connection, const void* header,
                   const std::vector<HandedObject>& handed, const Parcel* reply,
                   std::vector<UniqueFd> fds, bool last);
    // Any thread: writes one frame, or keeps what the socket does not take
    // for when it has room. `last`: the connection ends once it is written.
    void sendFrame(ServedConnection& connection, FrameType type,
                   std::initializer_list<Bytes> payload, std::vector<UniqueFd> fds, bool last);
    // Whether epoll is to report the connection writable too.
    void watchWrites(ServedConnection& connection, bool watch);
    // The object a call or an attach names on `connection`: null for a
    // number not handed out there.
    sp<IBinder> objectOf(ServedConnection& connection, uint64_t number);
    // Its holder let go of `count` of the times `number` was handed: false
    // when it was not handed that often.
    bool release(ServedConnection& connection, uint64_t number, uint64_t count);
    void unchargeObject(ServedConnection& connection);
    // Lets go of everything handed out on a closed connection.
    void dropHanded(ServedConnection& connection);
    // A one-way call read: queued behind the calls to its object, and runs
    // held back for a later report reported now, should it bring its
    // sender to a bound. False when the sender sent past its bound.
    bool takeOneWayCall(const ConnectionRef& connection, std::shared_ptr<IncomingCall> call);
    // With mPoolLock held: `call` runs after the calls to `object` on
    // `connection` queued before it.
    void queueInOrder(const ConnectionRef& connection, uint64_t object,
                      std::shared_ptr<IncomingCall> call);
    void dropInOrder(ServedConnection& connection);
    // Runs the next call to `object` queued in order, and tells its sender
    // how many of its one-way calls have run.
    void runInOrder(const ConnectionRef& connection, uint64_t object);
    // A call of `connection` has left its queue for a handler: it may be
    // read again.
    void callStarted(const ConnectionRef& connection);
    bool mustPause(const ServedConnection& connection) const;
    // Only on the thread that processes the connection.
    void closeConnection(const ConnectionRef& connection);
    // Charges what the connection's receiver holds (descriptors, buffered
    // bytes) to its user; false when the user may hold no more.
    bool chargeHeld(ServedConnection& connection);

    // With mPoolLock held.
    void queueWork(Group& group, uid_t user, Work work);
    void wakeAnotherThread();
    // The next group with work waiting and a handler free, in turn; null
    // when none.
    Group* runnableGroup();
    size_t threadBound() const;
    status_t watch(int socket, uint32_t events, std::function<void()> work, uint64_t* id);
    // An event of the watch `id`: its work queued, once, and the socket
    // out of the epoll set.
    void watchFired(uint64_t id);
    status_t startPoolThread();
    void workerLoop();
    void waitForEvents(std::unique_lock<std::mutex>& lock);

    UniqueFd mEpoll;
    UniqueFd mStopEvent;  // readable once the pool is to end: wakes every thread
    UniqueFd mWorkEvent;  // wakes one waiting thread for work queued

    size_t mDescriptorCeiling;

    std::mutex mPoolLock;
    std::condition_variable mGroupIdle;  // a group that ends has run down
    std::vector<std::thread> mThreads;
    GroupRef mOwnGroup;
    std::vector<Group*> mGroups;  // every group not yet ended
    size_t mNextGroup = 0;        // the group whose turn comes next
    size_t mWaitingThreads = 0;   // in epoll_wait
    size_t mLingering = 0;        // waiting on one connection (linger())
    // Connections out of epoll's notice that no thread waits on, and
    // whether a thread in epoll keeps time for them.
    std::atomic<size_t> mUnpolled{0};
    bool mTimeKept = false;
    std::atomic<bool> mShut{false};  // shutdown() has begun: no thread lingers
    // Connections out of epoll's notice (linger()). Taken inside a
    // connection's write lock.
    std::mutex mUnwatchedLock;
    std::vector<ConnectionRef> mUnwatched;
    bool mStopping = false;

    std::mutex mWatchLock;
    struct Watch {
        int socket;
        std::function<void()> work;
    };
    std::unordered_map<uint64_t, Watch> mWatches;
    uint64_t mLastWatchId = 0;

    std::mutex mConnectionsLock;
    std::unordered_map<uint64_t, ConnectionRef> mConnections;
    uint64_t mLastConnectionId = 0;
    UserAccounts mAccounts;
};

// The server of the objects this process hands out, for processes without
// a ServiceHost as for those with one: made, and its first thread started,
// when the first object leaves the process; it lives as long as the process.
ObjectServer& processObjectServer();

// Whether this process serves objects: then calls of a chain that one of
// its threads waits in may come to it to run.
bool processServesObjects();

// Readable once the group whose call the calling thread runs, or the pool
// it serves in, is ending; -1 on any
// other thread: a handler's call to another process polls it as well, and
// ends with DEAD_OBJECT, so that a call that waits without a bound does
// not keep its host from ending.
int callsEndedEvent();

// Keeps a cookie for an object of this process while it lives, so that
// connections another process names with it (home_names.h) lead to that
// object, and references that come home through them are the object itself.
class HomeCookie {
  public:
    explicit HomeCookie(IBinder* object);
    ~HomeCookie();
    HomeCookie(HomeCookie&& other) noexcept : mCookie(std::exchange(other.mCookie, 0)) {}
    HomeCookie(const HomeCookie&) = delete;
    HomeCookie& operator=(const HomeCookie&) = delete;
    HomeCookie& operator=(HomeCookie&&) = delete;

    uint64_t value() const { return mCookie; }  // 0 when none could be drawn

  private:
    uint64_t mCookie;
};

// The local object that `socket` reaches, when `socket` is the other end of
// a connection this process serves for it: a reference that came home.
// Empty otherwise.
sp<IBinder> homeObjectOf(int socket);
// The local object handed out under `cookie`, while it is; empty otherwise.
sp<IBinder> homeObjectByCookie(uint64_t cookie);

}  // namespace quorlin::ipc
