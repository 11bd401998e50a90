// The pool that serves connections bound to local objects, and the record
// of which connections this process made for its own objects.
#include "object_server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>

#include "call_chain.h"
#include "connection.h"
#include "errors.h"
#include "home_names.h"
#include "ipc_limits.h"
#include "library_threads.h"
#include "parcel_objects.h"
#include "protocol.h"
#include "proxy_table.h"
#include "remote_binder.h"

namespace quorlin::ipc {

namespace {

// One line on stderr, written whole from any thread.
void logLine(const std::string& text) {
    const std::string line = "quorlin service: " + text + "\n";
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
}

// The lowest descriptor number from which connections are turned away.
// Descriptors are numbered from the lowest free one, so a connection that
// arrives at this number or above leaves too few free.
size_t descriptorCeiling() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return SIZE_MAX;
    }
    const size_t available = static_cast<size_t>(limit.rlim_cur);
    return available > kReservedServiceDescriptors ? available - kReservedServiceDescriptors : 0;
}

// The objects this process hands out and still serves, each under a
// random cookie, counted by the connections that serve it: a connection
// whose other end names this process and a cookie here (home_names.h) is a
// reference that came home. An entry leaves with the last connection that
// holds its object, so the object is alive while it is here.
class HomeRecord {
  public:
    // The object's cookie, one more connection counted; 0 when none could
    // be drawn.
    uint64_t retain(IBinder* object) {
        const std::lock_guard guard(mLock);
        const auto known = mCookies.find(object);
        if (known != mCookies.end()) {
            ++mObjects[known->second].connections;
            return known->second;
        }
        uint64_t cookie = 0;
        while (cookie == 0 || mObjects.count(cookie) != 0) {
            if (getrandom(&cookie, sizeof(cookie), 0) != sizeof(cookie)) {
                return 0;
            }
        }
        mCookies[object] = cookie;
        mObjects[cookie] = Entry{object, 1};
        return cookie;
    }
    // One more connection for the object of `cookie`, when it is `object`.
    bool retain(uint64_t cookie, IBinder* object) {
        const std::lock_guard guard(mLock);
        const auto found = mObjects.find(cookie);
        if (found == mObjects.end() || found->second.object != object) {
            return false;
        }
        ++found->second.connections;
        return true;
    }
    void release(uint64_t cookie) {
        const std::lock_guard guard(mLock);
        const auto found = mObjects.find(cookie);
        if (found != mObjects.end() && --found->second.connections == 0) {
            mCookies.erase(found->second.object);
            mObjects.erase(found);
        }
    }
    sp<IBinder> find(uint64_t cookie) {
        const std::lock_guard guard(mLock);
        const auto found = mObjects.find(cookie);
        return found == mObjects.end() ? sp<IBinder>() : sp<IBinder>(found->second.object);
    }

  private:
    struct Entry {
        IBinder* object;
        size_t connections;
    };
    std::mutex mLock;
    std::unordered_map<uint64_t, Entry> mObjects;
    std::unordered_map<IBinder*, uint64_t> mCookies;
};

// Readable once the pool this thread serves in is ending; -1 on a thread
// of no pool (callsEndedEvent()).
thread_local int tCallsEnded = -1;

// Set while a pool thread reads what epoll gave it: it takes the work it
// queues when it is done.
thread_local bool tReadingForPool = false;

// This process's id, as its pool threads know it: asked once per thread
// rather than once per call.
thread_local pid_t tOwnPid = 0;

// The connection whose two-way call this pool thread has just answered,
// for it to wait on for that caller's next call (ObjectServer::linger).
thread_local std::shared_ptr<ServedConnection> tAnswered;
// Whether that call overlapped another of its caller's (kFlagOverlaps).
thread_local bool tAnsweredOverlapping = false;
// This thread left a connection out of epoll's notice and unpolled, and no
// thread kept time then (ObjectServer::leaveUnpolled).
thread_local bool tKeepTime = false;

// While a lingering thread reads its connection: what the read queued.
thread_local bool tLingerRead = false;
thread_local size_t tQueuedCalls = 0;    // two-way calls for the pool
thread_local bool tQueuedOther = false;  // anything else: one-way or in-order calls

// The connection whose call this pool thread runs, and its server, for a
// handler that calls out of the process (ObjectServer::calledOut).
thread_local std::shared_ptr<ServedConnection> tRunningFor;
thread_local ObjectServer* tRunningOn = nullptr;

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

pid_t ownPid() {
    return tOwnPid != 0 ? tOwnPid : getpid();
}

HomeRecord& homeRecord() {
    static HomeRecord* const record = new HomeRecord;  // used by threads until exit
    return *record;
}

status_t runHandler(IBinder& object, uint32_t code, uint32_t flags, const Parcel& data,
                    const CallerIdentity& identity, Parcel* reply) {
    try {
        status_t status;
        if (auto* service = dynamic_cast<Service*>(&object)) {
            status = service->handle(code, data, reply, flags, identity);
        } else {
            status = object.sendTransaction(code, data, reply, flags);
        }
        if (status == OK && reply->dataSize() > Parcel::kMaxDataSize) {
            status = PARCEL_TOO_LARGE;
        }
        return status;
    } catch (const std::exception& error) {
        logLine(std::string("a handler threw: ") + error.what());
    } catch (...) {
        logLine("a handler threw");
    }
    return FAILED_TRANSACTION;
}

}  // namespace

namespace {

// How many epoll events a waiting thread takes at once: one, so that
// connections ready together wake a thread each rather than queue behind
// one another on the first thread woken.
constexpr int kEventBatch = 1;
// How long a connection may go out of epoll's notice and waited on by no
// thread (its lingering thread runs one of its calls, linger()) before a
// thread in epoll gives it back: a call sent beside that one waits no
// longer than this for a reader.
constexpr int kUnpolledMs = 2;
// What a connection is watched for, and EPOLLOUT besides while a reply
// waits to be written.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// What epoll names the two events that are not connections by; connection
// ids count up from 1.
constexpr uint64_t kStopEventId = 0;
constexpr uint64_t kWorkEventId = UINT64_MAX;
// Hang-up watches are named by ids with this bit set.
constexpr uint64_t kWatchBit = uint64_t{1} << 63;

std::atomic<bool> gServesObjects{false};

}  // namespace

// Connections served under a handler bound of their own, and the calls
// they wait to run. Under the server's pool lock, but for `connections`
// and `ending`, which are read without it.
struct ObjectServer::Group {
    size_t maxHandlers = kDefaultMaxServiceThreads;
    size_t running = 0;
    FairQueue<std::function<void()>> queue;
    std::atomic<size_t> connections{0};
    std::atomic<bool> ending{false};   // takes no more work
    std::atomic<bool> closing{false};  // its handlers are done: its connections close
    // Readable once the group ends, or the whole server does: its
    // handlers' calls to other processes end then (callsEndedEvent()).
    UniqueFd ended{eventfd(0, EFD_CLOEXEC)};
};

struct ServedConnection {
    uint64_t id = 0;
    ObjectServer::GroupRef group;
    sp<IBinder> object;
    CallerIdentity lookedUpBy;  // who it was made for
    uint64_t homeCookie = 0;    // its object's, when its other end may come home
    bool returnOnly = false;    // only objects numbered on it (a return or named connection)
    // The return connection its caller brought (kFlagBringsReturn), over
    // which the caller's objects it numbered are called. Only the thread
    // that processes the connection touches it.
    std::shared_ptr<CallChannel> returnChannel;
    explicit ServedConnection(UniqueFd socket) : link(std::move(socket), kMaxCallPayload) {}
    // How many asked to process the connection since the thread that does
    // last looked: the first asker processes, the others make it look again.
    std::atomic<uint32_t> events{0};
    Usage held;  // what its input holds, charged to lookedUpBy's user

    // Any thread writes a reply, one frame at a time. The socket is closed
    // only by the thread that processes the connection, under this lock.
    std::mutex writeLock;
    // The socket with its frames in and out: its input read only by the
    // thread that processes the connection (`events`), its output written
    // under this lock.
    Connection link;
    bool closeWhenFlushed = false;
    // Whether epoll reports the socket writable: only while a reply waits
    // in its output. Otherwise every reply its caller reads would wake a
    // pool thread for nothing.
    bool watchingWrites = false;
    // Whether epoll is told of nothing for it: while a pool thread waits
    // on it alone (ObjectServer::linger).
    bool unwatched = false;
    // Unwatched and waited on by no thread, since when: its lingering
    // thread runs one of its calls (ObjectServer::leaveUnpolled).
    std::atomic<bool> unpolled{false};
    std::atomic<int64_t> unpolledSince{0};
    // Calls read and not yet done with (answered, and a one-way call's run
    // reported): while any is, a thread that waits on the connection alone
    // would not see it become writable for the replies still to come.
    std::atomic<size_t> activeCalls{0};

    // Objects handed out on this connection by number (HandedObject), each
    // with the times it was handed and not yet released. Under handedLock;
    // `handedClosed` once the connection is closed, when nothing more is
    // numbered on it.
    struct Handed {
        sp<IBinder> object;
        uint64_t cookie = 0;  // its home record's, kept while it is here
        uint64_t count = 0;
    };
    std::mutex handedLock;
    std::unordered_map<uint64_t, Handed> handed;
    std::unordered_map<IBinder*, uint64_t> numberOf;
    uint64_t lastNumber = 0;
    bool handedClosed = false;

    // Under the server's pool lock.
    size_t queuedCalls = 0;  // two-way calls read and waiting for a handler
    // The calls to one object that run one at a time, in the order read:
    // its one-way calls and the two-way calls sent after them.
    struct InOrder {
        std::deque<std::shared_ptr<IncomingCall>> calls;
        // One-way calls read and not yet reported run (kOneWayRun): never
        // more than its sender may have in flight.
        size_t unreported = 0;
        size_t ranUnreported = 0;
        bool queued = false;  // a pool thread runs or will run `calls`
    };
    std::unordered_map<uint64_t, InOrder> inOrder;  // by the object's number
    size_t oneWayCalls = 0;                         // read and not yet run
    size_t unreportedOneWay = 0;                    // read and not yet reported run
    bool paused = false;                            // not read until its calls drain
};

namespace {

// With the server's pool lock held: the queue's runs not yet reported, now
// to be.
uint64_t takeRanUnreported(ServedConnection& connection, ServedConnection::InOrder& queue) {
    const uint64_t ran = queue.ranUnreported;
    queue.unreported -= ran;
    queue.ranUnreported = 0;
    connection.unreportedOneWay -= ran;
    return ran;
}

// With the server's pool lock held: whether the sender may wait for room
// for another one-way call, to the queue's object or to any on the
// connection, until it hears of a run.
bool senderAtObjectBound(const ServedConnection::InOrder& queue) {
    return queue.unreported >= kMaxQueuedOneWayCalls;
}
bool senderAtConnectionBound(const ServedConnection& connection) {
    // A library sender keeps one fewer in flight than the server reads.
    return connection.unreportedOneWay + 1 >= kMaxQueuedOneWayCallsPerConnection;
}

}  // namespace

// A call read from a connection, with its parcel taken off the stream.
struct IncomingCall {
    std::shared_ptr<ServedConnection> connection;
    sp<IBinder> object;  // the one called
    CallHeader header{};
    CallerIdentity caller;
    status_t decoded = OK;  // NOT_ENOUGH_DATA and the like: answered as such
    Parcel data;
};

ObjectServer::ObjectServer()
    : mEpoll(epoll_create1(EPOLL_CLOEXEC)),
      mStopEvent(eventfd(0, EFD_CLOEXEC)),
      mWorkEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mDescriptorCeiling(descriptorCeiling()),
      mAccounts(Quotas{.connections = kMaxServiceConnectionsPerUser,
                       .descriptors = kMaxHeldDescriptorsPerUser,
                       .queuedBytes = kMaxBufferedBytesPerUser,
                       .names = SIZE_MAX,
                       .objects = kMaxHandedObjectsPerUser}) {
    mOwnGroup = std::make_shared<Group>();
    mGroups.push_back(mOwnGroup.get());
    mAccounts.exempt(0);
    mAccounts.exempt(geteuid());
    epoll_event stopEvent{EPOLLIN, {.u64 = kStopEventId}};
    epoll_event workEvent{EPOLLIN, {.u64 = kWorkEventId}};
    if (mEpoll.valid() && mStopEvent.valid() && mWorkEvent.valid() &&
        (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, mStopEvent.get(), &stopEvent) != 0 ||
         epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, mWorkEvent.get(), &workEvent) != 0)) {
        mEpoll.reset();
    }
}

ObjectServer::~ObjectServer() {
    shutdown();
}

void ObjectServer::setMaxThreads(size_t threads) {
    setMaxThreads(*mOwnGroup, threads);
}

void ObjectServer::setMaxThreads(Group& group, size_t threads) {
    const std::lock_guard guard(mPoolLock);
    group.maxHandlers = std::max<size_t>(threads, 1);
}

ObjectServer::GroupRef ObjectServer::addGroup() {
    auto group = std::make_shared<Group>();
    const std::lock_guard guard(mPoolLock);
    mGroups.push_back(group.get());
    return group;
}

void ObjectServer::endGroup(const GroupRef& group) {
    {
        std::unique_lock guard(mPoolLock);
        if (group->ending.exchange(true)) {
            return;
        }
        group->queue.clear();
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = write(group->ended.get(), &one, sizeof(one));
        // The calls that run answer first: the call that ended the group
        // (a handler that stopped its host) is owed its reply.
        mGroupIdle.wait(guard, [&] { return group->running == 0; });
    }
    group->closing = true;
    shutLingered(group.get());
    std::vector<ConnectionRef> members;
    {
        const std::lock_guard guard(mConnectionsLock);
        for (const auto& [id, connection] : mConnections) {
            if (connection->group == group) {
                members.push_back(connection);
            }
        }
    }
    for (const ConnectionRef& connection : members) {
        {
            // Their turns were dropped with the queue, and what waits
            // holds its connection.
            const std::lock_guard guard(mPoolLock);
            dropInOrder(*connection);
        }
        process(connection);  // closes it, or has the thread that processes it close it
    }
    std::unique_lock guard(mPoolLock);
    mGroupIdle.wait(guard, [&] { return group->connections == 0; });
    std::erase(mGroups, group.get());
    mNextGroup = 0;
}

status_t ObjectServer::status() const {
    return mEpoll.valid() && mStopEvent.valid() && mWorkEvent.valid() && mOwnGroup->ended.valid()
               ? OK
               : LIMIT_EXCEEDED;
}

status_t ObjectServer::serve(UniqueFd socket, const sp<IBinder>& object,
                             CallerIdentity lookedUpBy) {
    return serve(std::move(socket), object, lookedUpBy, mOwnGroup);
}

status_t ObjectServer::serve(UniqueFd socket, const sp<IBinder>& object, CallerIdentity lookedUpBy,
                             const GroupRef& group) {
    auto connection = std::make_shared<ServedConnection>(std::move(socket));
    connection->group = group;
    connection->object = object;
    connection->lookedUpBy = lookedUpBy;
    return admit(std::move(connection), true);
}

status_t ObjectServer::serveNamed(UniqueFd socket, const std::vector<sp<IBinder>>& objects,
                                  CallerIdentity lookedUpBy, const GroupRef& group) {
    auto connection = std::make_shared<ServedConnection>(std::move(socket));
    connection->group = group;
    connection->returnOnly = true;
    connection->lookedUpBy = lookedUpBy;
    // Numbered without a cookie or a charge: they are the host's own named
    // objects, a bounded few, and no reference to them is made from this.
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i] != nullptr) {
            connection->handed.emplace(i + 1, ServedConnection::Handed{objects[i], 0, 1});
        }
    }
    connection->lastNumber = objects.size();
    return admit(std::move(connection), true);
}

status_t ObjectServer::admit(ConnectionRef connection, bool callerMayHaveCalled) {
    // Past a limit the connection is closed, and its caller sees a dead
    // object, rather than let callers run this process out of descriptors.
    // The socket is left blocking: every read and write here says
    // MSG_DONTWAIT, which saves two calls per connection.
    const uid_t uid = connection->lookedUpBy.uid;
    if (connection->group == nullptr) {
        connection->group = mOwnGroup;
    }
    if (status() != OK || connection->group->ending || !connection->group->ended.valid() ||
        (connection->object == nullptr && !connection->returnOnly) ||
        static_cast<size_t>(connection->link.fd()) >= mDescriptorCeiling) {
        forget(*connection);
        return LIMIT_EXCEEDED;
    }
    connection->link.input().passCredentials();
    {
        std::unique_lock guard(mConnectionsLock);
        if (mConnections.size() >= kMaxServiceConnections ||
            !mAccounts.allows(uid, Usage{.connections = 1})) {
            guard.unlock();
            forget(*connection);
            return LIMIT_EXCEEDED;
        }
        mAccounts.charge(uid, Usage{.connections = 1});
        connection->id = ++mLastConnectionId;
        mConnections.emplace(connection->id, connection);
        ++connection->group->connections;
    }
    status_t started = OK;
    {
        const std::lock_guard guard(mPoolLock);
        // Without a first thread nothing would ever read the connection.
        if (mStopping) {
            started = DEAD_OBJECT;
        } else if (mThreads.empty() && startPoolThread() != OK) {
            started = LIMIT_EXCEEDED;
        }
    }
    if (started != OK) {
        forget(*connection);  // takes the pool lock itself
        return started;
    }
    gServesObjects.store(true, std::memory_order_relaxed);
    epoll_event event{kReadEvents, {.u64 = connection->id}};
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, connection->link.fd(), &event) != 0) {
        forget(*connection);
        return LIMIT_EXCEEDED;
    }
    // By the time the manager's pass of a connection is read, its caller
    // has often sent its first call: the interface query, for a listing.
    // Reading it on this thread answers a query, which never blocks,
    // without waking a pool thread for it. One whose group began to close
    // since it was let in (an attach read as its host ends) may never see
    // an event: it is closed here, or its group would wait for it.
    if (callerMayHaveCalled || connection->group->closing) {
        process(connection);
    }
    return OK;
}

void ObjectServer::forget(ServedConnection& connection) {
    bool counted = false;
    {
        const std::lock_guard guard(mConnectionsLock);
        if (mConnections.erase(connection.id) != 0) {
            Usage held = connection.held;
            held.connections = 1;
            mAccounts.release(connection.lookedUpBy.uid, held);
            connection.held = Usage{};
            counted = true;
        }
        if (connection.homeCookie != 0) {
            homeRecord().release(std::exchange(connection.homeCookie, 0));
        }
    }
    if (counted) {
        --connection.group->connections;
        const std::lock_guard guard(mPoolLock);
        mGroupIdle.notify_all();  // a group that ends may wait for it
    }
}

ObjectServer::ConnectionRef ObjectServer::find(uint64_t id) {
    const std::lock_guard guard(mConnectionsLock);
    const auto found = mConnections.find(id);
    return found == mConnections.end() ? nullptr : found->second;
}

ObjectServer::ConnectionRef ObjectServer::serveReturn(uid_t holder, UniqueFd* peerEnd) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return nullptr;
    }
    auto connection = std::make_shared<ServedConnection>(UniqueFd(ends[0]));
    UniqueFd given(ends[1]);
    connection->returnOnly = true;
    connection->lookedUpBy = CallerIdentity{holder, 0};
    // Named after this process, so that its holder knows whose objects
    // come over it; credentials asked for before the other end can write.
    if (enablePassCredentials(connection->link.fd()) != OK ||
        !bindHomeName(connection->link.fd(), HomeName{getpid(), 0}) ||
        admit(connection, false) != OK) {
        return nullptr;
    }
    *peerEnd = std::move(given);
    return connection;
}

bool ObjectServer::isOpen(ServedConnection& connection) {
    const std::lock_guard guard(connection.handedLock);
    return !connection.handedClosed;
}

status_t ObjectServer::exportObject(const sp<IBinder>& object, uid_t uid, UniqueFd* peerEnd,
                                    const ServedConnection* repliedOn, ConnectionRef* served) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return lastErrorStatus();
    }
    auto connection = std::make_shared<ServedConnection>(UniqueFd(ends[0]));
    UniqueFd given(ends[1]);
    connection->object = object;
    connection->lookedUpBy = CallerIdentity{uid, 0};
    // A host's handler hands it out: it ends with the host.
    connection->group = repliedOn != nullptr ? repliedOn->group : mOwnGroup;
    // Named before it is served, so that it comes home even if it is
    // passed straight back.
    connection->homeCookie = homeRecord().retain(object.get());
    // Credentials are asked for before the other end can write: every call
    // then names the process that sent it, whoever holds the reference by
    // then.
    if (connection->homeCookie == 0 || enablePassCredentials(connection->link.fd()) != OK ||
        !bindHomeName(connection->link.fd(), HomeName{getpid(), connection->homeCookie})) {
        forget(*connection);
        return LIMIT_EXCEEDED;
    }
    // admit() forgets it, cookie and all, when it is turned away.
    if (const status_t status = admit(connection, false); status != OK) {
        return status;
    }
    *peerEnd = std::move(given);
    if (served != nullptr) {
        *served = std::move(connection);
    }
    return OK;
}

void ObjectServer::withdraw(const ConnectionRef& connection) {
    // Its charge goes now, not once a pool thread reads the hang-up: the
    // user it was for may ask again at once, and is owed its whole share.
    {
        const std::lock_guard guard(connection->writeLock);
        if (connection->link.valid()) {
            ::shutdown(connection->link.fd(), SHUT_RDWR);
        }
    }
    process(connection);
}

int callsEndedEvent() {
    return tCallsEnded;
}

bool processServesObjects() {
    return gServesObjects.load(std::memory_order_relaxed);
}

void ObjectServer::process(const ConnectionRef& connection) {
    if (connection->events.fetch_add(1, std::memory_order_acq_rel) != 0) {
        return;  // the thread that processes it looks again
    }
    processWhileAsked(connection, 1);
}

void ObjectServer::processWhileAsked(const ConnectionRef& connection, uint32_t seen) {
    for (;;) {
        // What serving a connection throws (handlers' throws are answered
        // in runHandler; this is the library's own, out of memory) closes
        // that connection, and the thread goes on serving the others.
        if (!runCaught("serving a connection", [&] { processOnce(connection); })) {
            closeConnection(connection);
        }
        if (connection->events.compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) {
            return;
        }
    }
}

void ObjectServer::processOnce(const ConnectionRef& connection, bool* readSome) {
    ServedConnection& served = *connection;
    const int fd = served.link.fd();
    if (!served.link.valid()) {
        return;  // closed
    }
    if (served.group->closing) {
        return closeConnection(connection);
    }
    {
        // A caller that does not read its replies is not read either.
        const std::lock_guard guard(served.writeLock);
        if (!served.link.output().empty()) {
            served.link.output().flush(fd);
        }
        if (served.watchingWrites && served.link.output().empty()) {
            watchWrites(served, false);
        }
        if (served.link.output().broken() ||
            (served.closeWhenFlushed && served.link.output().empty())) {
            ::shutdown(fd, SHUT_RDWR);
        } else if (!served.link.output().empty()) {
            return;  // writable again: an edge brings this thread back
        }
    }
    for (;;) {
        {
            const std::lock_guard guard(mPoolLock);
            if (served.paused) {
                return;  // the call that ends makes room and reads again
            }
        }
        bool empty = false;
        const status_t received = served.link.input().receiveUntilEmpty(fd, &empty);
        if (received == WOULD_BLOCK) {
            return;
        }
        if (readSome != nullptr) {
            *readSome = true;
        }
        if (received != OK || !chargeHeld(served)) {
            return closeConnection(connection);  // gone, or past its user's quota
        }
        for (;;) {
            Frame frame;
            const status_t next = served.link.input().next(&frame);
            if (next == NOT_ENOUGH_DATA) {
                break;
            }
            if (next != OK || !takeFrame(connection, frame)) {
                return closeConnection(connection);
            }
        }
        chargeHeld(served);  // frames taken gave their descriptors on
        if (empty) {
            return;  // an edge comes with the next bytes
        }
        const std::lock_guard guard(served.writeLock);
        if (!served.link.output().empty()) {
            return;
        }
    }
}

bool ObjectServer::takeFrame(const ConnectionRef& connection, Frame& frame) {
    if (frame.type == FrameType::kAttach) {
        return takeAttach(connection, frame);
    }
    if (frame.type == FrameType::kRelease) {
        return takeRelease(*connection, frame);
    }
    return frame.type == FrameType::kTransaction && frame.size >= kCallPrefixSize &&
           takeCall(connection, frame);
}

bool ObjectServer::takeReturn(ServedConnection& connection, Frame& frame) {
    if (frame.fds.empty() || frame.descriptorsLost || !isUnixStreamSocket(frame.fds.back().get())) {
        return false;
    }
    UniqueFd socket = std::move(frame.fds.back());
    frame.fds.pop_back();
    // The caller's objects on it are named after the caller, when the
    // kernel says the caller made it.
    HomeName home;
    const bool named = peerHomeName(socket.get(), &home) && namedByItsMaker(socket.get(), home);
    // References made over the one before keep it as long as they live.
    connection.returnChannel = std::make_shared<CallChannel>(std::move(socket));
    if (named) {
        connection.returnChannel->setHomePid(home.pid);
    }
    return true;
}

bool ObjectServer::takeCall(const ConnectionRef& connection, Frame& frame) {
    auto call = std::make_shared<IncomingCall>();
    call->connection = connection;
    CallLayout layout;
    if (!readCallLayout(frame, &layout) ||
        ((layout.header.flags & kFlagBringsReturn) != 0 && !takeReturn(*connection, frame)) ||
        (layout.handed.count != 0 && connection->returnChannel == nullptr)) {
        return false;
    }
    call->header = layout.header;
    call->object = objectOf(*connection, call->header.object);
    call->caller = frame.hasSender ? CallerIdentity{frame.sender.uid, frame.sender.pid}
                                   : connection->lookedUpBy;
    const auto binderOf = [returns = connection->returnChannel](const HandedObject& record) {
        return binderForHandedObject(returns, record);
    };
    if (frame.fds.empty() && !frame.descriptorsLost && layout.handed.count == 0) {
        call->decoded =
            takeParcel(connection->link.input(), frame, layout.handed.parcelOffset, &call->data);
    } else if (takeParcelWithHanded(connection->link.input(), frame, layout.handed, binderOf,
                                    &call->data) != OK) {
        return false;  // descriptors or numbers that are not the parcel's objects
    }
    if (call->object == nullptr) {
        // A number it was never handed, or has released: refused, and the
        // caller's objects that came with it are released now rather than
        // held for as long as the connection lasts.
        call->decoded = BAD_VALUE;
        call->data = Parcel();
    }
    const CallHeader& header = call->header;
    const bool oneWay = (header.flags & FLAG_ONEWAY) != 0;
    if (!oneWay && header.code == INTERFACE_QUERY_CODE) {
        answer(*call);  // never blocks, and needs no handler
        return true;
    }
    const uid_t user = call->caller.uid;
    ++connection->activeCalls;
    if (oneWay) {
        return takeOneWayCall(connection, std::move(call));
    }
    // A call of a chain that a thread here waits in runs on that thread:
    // it needs no handler, and it is never held behind calls that do. A
    // call this process sent itself is its caller's own call, not one
    // nested in it: it goes to the pool, which keeps its caller's bound.
    Work work = [this, call] {
        answer(*call);
        --call->connection->activeCalls;
    };
    if (call->caller.pid != ownPid() && handToChain(header.chain, work)) {
        // Its reply may need epoll's word of room: a lingering thread
        // that read it gives the connection back.
        tQueuedOther = tLingerRead;
        return true;
    }
    const std::lock_guard guard(mPoolLock);
    ++connection->queuedCalls;
    if (const auto queue = connection->inOrder.find(header.object);
        queue != connection->inOrder.end() && queue->second.queued) {
        // It runs after the one-way calls to its object sent before it, as
        // a caller that sends some and then asks for their effect expects.
        tQueuedOther = tLingerRead;
        queueInOrder(connection, header.object, std::move(call));
        return true;
    }
    tQueuedCalls += tLingerRead ? 1 : 0;
    connection->paused = mustPause(*connection);
    // Calls that overlap are for the pool, side by side; the lingering
    // thread that read one gives the connection back.
    const bool overlaps = (header.flags & kFlagOverlaps) != 0;
    tQueuedOther = tQueuedOther || (tLingerRead && overlaps);
    queueWork(*connection->group, user, [this, call, overlaps] {
        callStarted(call->connection);
        tRunningFor = call->connection;
        tRunningOn = this;
        answer(*call);
        tRunningFor = nullptr;
        --call->connection->activeCalls;
        tAnswered = call->connection;
        tAnsweredOverlapping = overlaps;
    });
    return true;
}

bool ObjectServer::takeAttach(const ConnectionRef& connection, Frame& frame) {
    if (frame.size != sizeof(AttachHeader) || frame.fds.size() != 1 || frame.descriptorsLost ||
        !isUnixStreamSocket(frame.fds[0].get())) {
        return false;
    }
    AttachHeader header{};
    std::memcpy(&header, frame.payload, sizeof(header));
    if (header.zero != 0) {
        return false;
    }
    auto attached = std::make_shared<ServedConnection>(std::move(frame.fds[0]));
    attached->group = connection->group;
    attached->object = objectOf(*connection, header.object);
    if (attached->object == nullptr) {
        return true;  // closed: its holder sees a dead object
    }
    attached->lookedUpBy = frame.hasSender ? CallerIdentity{frame.sender.uid, frame.sender.pid}
                                           : connection->lookedUpBy;
    // The connection is charged to the user who will hold it. A root
    // service that passes a reference on to a user's caller would
    // otherwise take the charge, and root is held to no share: that user
    // could have it pass the reference again and again and hold as many
    // connections here as it liked. Only a writer held to no share itself
    // may name another user; anyone else is charged as it always was.
    // (The exempt users are set once, before any thread reads them.)
    if (mAccounts.isExempt(attached->lookedUpBy.uid)) {
        attached->lookedUpBy.uid = header.holder;
    }
    // A holder that made one it cannot use is not this connection's fault:
    // the new one is closed, and its holder sees a dead object.
    if (enablePassCredentials(attached->link.fd()) != OK) {
        return true;
    }
    // Its holder named it after this object, so that it comes home at
    // once: counted under the cookie, when that is this object's.
    HomeName home;
    if (ownHomeName(attached->link.fd(), &home) && home.pid == getpid() &&
        homeRecord().retain(home.cookie, attached->object.get())) {
        attached->homeCookie = home.cookie;
        // Its holder cannot trust a name that the holder's passer wrote:
        // this process says so itself, under its pid from the kernel, in
        // the first frame, written before anything else can be. Never
        // waited for: a socket whose room another filled goes without it
        // (its holder keeps the reference apart, as without a name), and
        // one cut short is closed.
        const Introduction introduction{home.cookie};
        bool begun = false;
        if (writeFrame(attached->link.fd(), FrameType::kIntroduce,
                       {{&introduction, sizeof(introduction)}}, {}, MSG_DONTWAIT, nullptr,
                       &begun) != OK &&
            begun) {
            forget(*attached);
            return true;
        }
    }
    admit(std::move(attached), false);
    return true;
}

void ObjectServer::answer(IncomingCall& call) {
    const CallHeader& header = call.header;
    const uint32_t flags = header.flags & ~kPlatformCallFlags;
    ServedConnection& connection = *call.connection;
    Parcel reply;
    status_t status = call.decoded;
    if (status == OK) {
        // The handler's own calls belong to the chain of the call it serves.
        const ChainScope chain(header.chain);
        status = runHandler(*call.object, header.code, flags, call.data, call.caller, &reply);
    }
    if ((flags & FLAG_ONEWAY) != 0) {
        return;
    }
    std::vector<UniqueFd> fds;
    std::vector<HandedObject> handed;
    if (status == OK) {
        // This process's own objects go back by number on this connection;
        // the caller holds them at no cost of a descriptor on either side.
        const HandOut number = [this, &connection](const sp<IBinder>& local, HandedObject* record) {
            return handOut(connection, local, record);
        };
        status = objectsToWire(reply, this, call.caller.uid, number, &fds, &handed, &connection);
        if (status != OK) {
            takeBack(connection, handed);
            handed.clear();
        }
    }
    const ReplyHeader replyHeader{header.callId, status, static_cast<uint32_t>(handed.size())};
    sendReply(connection, &replyHeader, handed, status == OK ? &reply : nullptr, std::move(fds),
              (header.flags & kFlagLastCall) != 0);
}

void ObjectServer::sendReply(ServedConnection& connection, const void* header,
                             const std::vector<HandedObject>& handed, const Parcel* reply,
                             std::vector<UniqueFd> fds, bool last) {
    sendFrame(
        connection, FrameType::kReply,
        {{header, kReplyPrefixSize},
         {handed.data(), handed.size() * sizeof(HandedObject)},
         {reply != nullptr ? reply->data() : nullptr, reply != nullptr ? reply->dataSize() : 0}},
        std::move(fds), last);
}

void ObjectServer::sendFrame(ServedConnection& connection, FrameType type,
                             std::initializer_list<Bytes> payload, std::vector<UniqueFd> fds,
                             bool last) {
    const std::lock_guard guard(connection.writeLock);
    if (!connection.link.valid()) {
        return;  // closed meanwhile: no one to answer
    }
    const int fd = connection.link.fd();
    connection.link.output().send(fd, type, payload, std::move(fds));
    // The caller makes no other call (the listing's query), or the reply
    // cannot be written: the connection ends, once written, rather than
    // wait for the caller to close it. The thread that reads it sees the
    // end and closes it.
    if (connection.link.output().broken() || (last && connection.link.output().empty())) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    if (last) {
        connection.closeWhenFlushed = true;
    }
    if (!connection.link.output().empty() && !connection.watchingWrites) {
        watchWrites(connection, true);  // the rest goes as the caller reads
    }
}

// With the connection's write lock held. A change of interest reports what
// is ready already, so no edge is missed in between.
void ObjectServer::watchWrites(ServedConnection& connection, bool watch) {
    epoll_event event{kReadEvents | (watch ? EPOLLOUT : 0u), {.u64 = connection.id}};
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, connection.link.fd(), &event) == 0) {
        connection.watchingWrites = watch;
        markWatched(connection);
    } else if (watch) {
        // Without the edge nothing would write the rest: the caller loses
        // the connection rather than wait for a reply that never comes.
        ::shutdown(connection.link.fd(), SHUT_RDWR);
    }
}

bool ObjectServer::takeOneWayCall(const ConnectionRef& connection,
                                  std::shared_ptr<IncomingCall> call) {
    const uint64_t object = call->header.object;
    std::vector<OneWayRun> owed;
    {
        const std::lock_guard guard(mPoolLock);
        ServedConnection::InOrder& queue = connection->inOrder[object];
        if (++queue.unreported > kMaxQueuedOneWayCalls) {
            return false;  // it sent past what it was told had run
        }
        ++connection->unreportedOneWay;
        ++connection->oneWayCalls;
        // A sender this call brings to its bound waits for a report: runs
        // held back for a later one (see runInOrder) are owed now, since
        // the call running may wait for what the sender does next.
        if (senderAtConnectionBound(*connection)) {
            for (auto& [number, each] : connection->inOrder) {
                if (const uint64_t ran = takeRanUnreported(*connection, each); ran != 0) {
                    owed.push_back({number, ran});
                }
            }
        } else if (senderAtObjectBound(queue)) {
            if (const uint64_t ran = takeRanUnreported(*connection, queue); ran != 0) {
                owed.push_back({object, ran});
            }
        }
        tQueuedOther = tLingerRead;
        queueInOrder(connection, object, std::move(call));
    }
    for (const OneWayRun& report : owed) {
        sendFrame(*connection, FrameType::kOneWayRun, {{&report, sizeof(report)}}, {}, false);
    }
    return true;
}

// With mPoolLock held.
void ObjectServer::queueInOrder(const ConnectionRef& connection, uint64_t object,
                                std::shared_ptr<IncomingCall> call) {
    ServedConnection::InOrder& queue = connection->inOrder[object];
    const uid_t user = call->caller.uid;
    queue.calls.push_back(std::move(call));
    if (!queue.queued) {
        queue.queued = true;
        queueWork(*connection->group, user,
                  [this, connection, object] { runInOrder(connection, object); });
    }
    connection->paused = mustPause(*connection);
}

// With mPoolLock held: what waits holds its connection.
void ObjectServer::dropInOrder(ServedConnection& connection) {
    connection.inOrder.clear();
    connection.oneWayCalls = 0;
    connection.unreportedOneWay = 0;
}

void ObjectServer::runInOrder(const ConnectionRef& connection, uint64_t object) {
    std::shared_ptr<IncomingCall> call;
    bool readAgain = false;
    {
        const std::lock_guard guard(mPoolLock);
        const auto found = connection->inOrder.find(object);
        if (found == connection->inOrder.end() || found->second.calls.empty()) {
            return;  // dropped as its group ended
        }
        call = std::move(found->second.calls.front());
        found->second.calls.pop_front();
        if ((call->header.flags & FLAG_ONEWAY) == 0) {
            // Read again before it runs, as callStarted() does: it may
            // wait for a call of its chain not yet read.
            --connection->queuedCalls;
            readAgain = connection->paused && !mustPause(*connection);
            connection->paused = connection->paused && !readAgain;
        }
    }
    if (readAgain) {
        process(connection);
    }
    const bool oneWay = (call->header.flags & FLAG_ONEWAY) != 0;
    // Done with once its run is reported, whichever way this ends.
    const std::unique_ptr<std::atomic<size_t>, void (*)(std::atomic<size_t>*)> done(
        &connection->activeCalls, [](std::atomic<size_t>* calls) { --*calls; });
    answer(*call);
    call.reset();
    uint64_t ran = 0;
    bool resume = false;
    {
        const std::lock_guard guard(mPoolLock);
        const auto found = connection->inOrder.find(object);
        if (found == connection->inOrder.end()) {
            return;
        }
        ServedConnection::InOrder& queue = found->second;
        if (oneWay) {
            --connection->oneWayCalls;
            ++queue.ranUnreported;
        }
        // Reported when the queue runs dry, or half its sender's room has
        // run: a sender that keeps it full waits for half, not for each.
        // A sender at its bound is told at once: the call run next may
        // wait for what it does once it has room.
        if (queue.calls.empty() || queue.ranUnreported >= kMaxQueuedOneWayCalls / 2 ||
            senderAtObjectBound(queue) || senderAtConnectionBound(*connection)) {
            ran = takeRanUnreported(*connection, queue);
        }
        if (!queue.calls.empty()) {
            // Queued again rather than run on: other users' calls take
            // their turns in between.
            queueWork(*connection->group, queue.calls.front()->caller.uid,
                      [this, connection, object] { runInOrder(connection, object); });
        } else if (queue.unreported == 0) {
            connection->inOrder.erase(found);
        } else {
            queue.queued = false;
        }
        resume = connection->paused && !mustPause(*connection);
        connection->paused = connection->paused && !resume;
    }
    if (ran != 0) {
        const OneWayRun report{object, ran};
        sendFrame(*connection, FrameType::kOneWayRun, {{&report, sizeof(report)}}, {}, false);
    }
    if (resume) {
        process(connection);
    }
}

void ObjectServer::callStarted(const ConnectionRef& connection) {
    bool resume = false;
    {
        const std::lock_guard guard(mPoolLock);
        --connection->queuedCalls;
        resume = connection->paused && !mustPause(*connection);
        connection->paused = connection->paused && !resume;
    }
    if (resume) {
        process(connection);
    }
}

bool ObjectServer::mustPause(const ServedConnection& connection) const {
    return connection.queuedCalls >= kMaxCallsPerConnection ||
           connection.oneWayCalls >= kMaxQueuedOneWayCallsPerConnection;
}

void ObjectServer::closeConnection(const ConnectionRef& connection) {
    forget(*connection);
    {
        // Shut before it is closed, so that its caller sees the end at
        // once. A pool thread gathering events holds each socket it looks
        // at for a moment; were its hold the last, the kernel would put off
        // closing the socket until that thread next woke, which on a quiet
        // server may be never. Epoll forgets the socket once it is closed.
        const std::lock_guard guard(connection->writeLock);
        if (connection->link.valid()) {
            ::shutdown(connection->link.fd(), SHUT_RDWR);
        }
        connection->link.close();
        markWatched(*connection);
    }
    dropHanded(*connection);
}

sp<IBinder> ObjectServer::objectOf(ServedConnection& connection, uint64_t number) {
    if (number == 0) {
        return connection.object;
    }
    const std::lock_guard guard(connection.handedLock);
    const auto found = connection.handed.find(number);
    return found == connection.handed.end() ? nullptr : found->second.object;
}

bool ObjectServer::handOut(ServedConnection& connection, const sp<IBinder>& object,
                           HandedObject* record) {
    const std::lock_guard guard(connection.handedLock);
    if (connection.handedClosed) {
        return false;
    }
    if (const auto known = connection.numberOf.find(object.get());
        known != connection.numberOf.end()) {
        ServedConnection::Handed& handed = connection.handed[known->second];
        ++handed.count;
        *record = HandedObject{0, 0, known->second, handed.cookie};
        return true;
    }
    const uid_t uid = connection.lookedUpBy.uid;
    {
        const std::lock_guard accounts(mConnectionsLock);
        if (mConnections.count(connection.id) == 0 || !mAccounts.allows(uid, Usage{.objects = 1})) {
            return false;
        }
        mAccounts.charge(uid, Usage{.objects = 1});
        ++connection.held.objects;
    }
    const uint64_t cookie = homeRecord().retain(object.get());
    if (cookie == 0) {
        unchargeObject(connection);
        return false;
    }
    const uint64_t number = ++connection.lastNumber;
    connection.handed.emplace(number, ServedConnection::Handed{object, cookie, 1});
    connection.numberOf.emplace(object.get(), number);
    *record = HandedObject{0, 0, number, cookie};
    return true;
}

void ObjectServer::unchargeObject(ServedConnection& connection) {
    const std::lock_guard accounts(mConnectionsLock);
    // A connection forgotten meanwhile gave back its whole charge.
    if (mConnections.count(connection.id) != 0 && connection.held.objects > 0) {
        --connection.held.objects;
        mAccounts.release(connection.lookedUpBy.uid, Usage{.objects = 1});
    }
}

bool ObjectServer::release(ServedConnection& connection, uint64_t number, uint64_t count) {
    sp<IBinder> released;
    {
        const std::lock_guard guard(connection.handedLock);
        const auto found = connection.handed.find(number);
        if (found == connection.handed.end() || count == 0 || count > found->second.count) {
            return false;  // more than it was handed
        }
        found->second.count -= count;
        if (found->second.count != 0) {
            return true;
        }
        released = std::move(found->second.object);
        homeRecord().release(found->second.cookie);
        connection.numberOf.erase(released.get());
        connection.handed.erase(found);
    }
    unchargeObject(connection);
    return true;  // `released` goes here, outside every lock
}

void ObjectServer::takeBack(ServedConnection& connection,
                            const std::vector<HandedObject>& records) {
    for (const HandedObject& record : records) {
        release(connection, record.object, 1);
    }
}

bool ObjectServer::takeRelease(ServedConnection& connection, Frame& frame) {
    const size_t count = frame.size / sizeof(ReleasedObject);
    if (!frame.fds.empty() || frame.descriptorsLost || frame.size % sizeof(ReleasedObject) != 0 ||
        count == 0 || count > kMaxReleasesPerFrame) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        ReleasedObject record;
        std::memcpy(&record, frame.payload + i * sizeof(record), sizeof(record));
        if (!release(connection, record.object, record.count)) {
            return false;
        }
    }
    return true;
}

void ObjectServer::dropHanded(ServedConnection& connection) {
    std::unordered_map<uint64_t, ServedConnection::Handed> handed;
    {
        const std::lock_guard guard(connection.handedLock);
        connection.handedClosed = true;
        handed.swap(connection.handed);
        connection.numberOf.clear();
    }
    for (const auto& [number, entry] : handed) {
        homeRecord().release(entry.cookie);
    }
    // The objects go as `handed` does, outside every lock; the connection
    // was forgotten first, with its whole charge.
}

bool ObjectServer::chargeHeld(ServedConnection& connection) {
    Usage now{.descriptors = connection.link.input().heldDescriptors(),
              .queuedBytes = connection.link.input().capacity()};
    const uid_t uid = connection.lookedUpBy.uid;
    const std::lock_guard guard(mConnectionsLock);
    if (mConnections.count(connection.id) == 0) {
        return false;
    }
    const Usage before = connection.held;
    now.objects = before.objects;
    const Usage more{
        .descriptors =
            now.descriptors > before.descriptors ? now.descriptors - before.descriptors : 0,
        .queuedBytes =
            now.queuedBytes > before.queuedBytes ? now.queuedBytes - before.queuedBytes : 0};
    if ((more.descriptors > 0 || more.queuedBytes > 0) && !mAccounts.allows(uid, more)) {
        return false;
    }
    mAccounts.release(uid, before);
    mAccounts.charge(uid, now);
    connection.held = now;
    return true;
}

void ObjectServer::queueWork(Group& group, uid_t user, Work work) {
    if (group.ending) {
        return;  // dropped, as what waited was when it began to end
    }
    group.queue.push(user, std::move(work));
    // A pool thread that reads goes on to take it itself, at no cost of a
    // wake-up; the work after it wakes another then.
    if (!tReadingForPool && group.running < group.maxHandlers) {
        wakeAnotherThread();
    }
}

// With mPoolLock held: a thread for work queued, or to wait in epoll while
// this one runs a handler.
void ObjectServer::wakeAnotherThread() {
    const uint64_t one = 1;
    if (mWaitingThreads > 0) {
        [[maybe_unused]] const ssize_t ignored = write(mWorkEvent.get(), &one, sizeof(one));
    } else if (!mStopping && mThreads.size() < threadBound()) {
        // Without another thread, what comes meanwhile waits for this one
        // or another to come back: slower, never lost.
        startPoolThread();
    }
}

// The handlers of every group with something to serve, and one thread to
// wait in epoll while they all run.
size_t ObjectServer::threadBound() const {
    size_t bound = 1;
    for (const Group* group : mGroups) {
        if (group->connections > 0 || group->running > 0 || !group->queue.empty()) {
            bound += group->maxHandlers;
        }
    }
    // A lingering thread is no handler: the handlers and the thread in
    // epoll are there beside it.
    return bound + mLingering;
}

ObjectServer::Group* ObjectServer::runnableGroup() {
    for (size_t i = 0; i < mGroups.size(); ++i) {
        Group* group = mGroups[(mNextGroup + i) % mGroups.size()];
        if (!group->queue.empty() && group->running < group->maxHandlers) {
            mNextGroup = (mNextGroup + i + 1) % mGroups.size();
            return group;
        }
    }
    return nullptr;
}

status_t ObjectServer::startPoolThread() {
    // Room first, so that a thread once started is always kept.
    if (!runCaught("making room for a thread", [this] { mThreads.reserve(mThreads.size() + 1); })) {
        return NO_MEMORY;
    }
    std::thread thread;
    if (const status_t status = startThread(
            "quorlin-pool", [this] { workerLoop(); }, &thread);
        status != OK) {
        return status;
    }
    mThreads.push_back(std::move(thread));
    return OK;
}

void ObjectServer::workerLoop() {
    // What the thread calls outside a handler ends with the pool.
    tCallsEnded = mStopEvent.get();
    tOwnPid = getpid();
    std::unique_lock lock(mPoolLock);
    for (;;) {
        if (mStopping) {
            return;
        }
        if (Group* group = runnableGroup()) {
            Work work = group->queue.pop();
            ++group->running;
            if (std::exchange(tKeepTime, false) && !mTimeKept && mWaitingThreads > 0) {
                const uint64_t one = 1;
                [[maybe_unused]] const ssize_t ignored = write(mWorkEvent.get(), &one, sizeof(one));
            }
            // Someone must wait in epoll while this thread runs a handler:
            // the calls nested in its chain come that way. The pool may
            // hold one thread more than its groups have handlers, so one
            // always can.
            if (mWaitingThreads == 0 || runnableGroup() != nullptr) {
                wakeAnotherThread();
            }
            lock.unlock();
            // A handler's calls to other processes end with its group.
            tCallsEnded = group->ended.get();
            runCaught("serving a call", work);
            work = nullptr;  // what it held goes before the slot is given back
            tCallsEnded = mStopEvent.get();
            lock.lock();
            if (--group->running == 0 && group->ending) {
                mGroupIdle.notify_all();
            }
            if (ConnectionRef answered = std::exchange(tAnswered, nullptr)) {
                // Waited on for its caller's next call, or, should a
                // lingering thread have left it out of epoll's notice for
                // this one, given back to epoll now rather than by the
                // ticker.
                const bool lingers =
                    !std::exchange(tAnsweredOverlapping, false) && mayLinger(*answered);
                mLingering += lingers ? 1 : 0;
                lock.unlock();
                if (lingers) {
                    linger(answered);
                } else {
                    rewatch(answered);
                }
                answered = nullptr;
                lock.lock();
                mLingering -= lingers ? 1 : 0;
            }
            continue;
        }
        waitForEvents(lock);
    }
}

// With mPoolLock held: whether this thread may wait on one connection
// rather than come back to the pool. Only with no work waiting for it, and
// another thread in epoll for every other connection.
bool ObjectServer::mayLinger(const ServedConnection& connection) {
    return !mStopping && !connection.group->ending && !connection.paused &&
           connection.activeCalls.load() == 0 && mWaitingThreads > 0 &&
           mLingering + 1 < connection.group->maxHandlers && runnableGroup() == nullptr;
}

// Waits on `connection` alone for its caller's next call, and reads what
// comes, until the connection ends, or its group or the pool does (which
// shut its socket). Epoll is not told of it meanwhile, so no other thread
// wakes for it; the wait is on the socket alone and sets no timer, either
// of which would cost a good part of a call again on a virtual machine. A lone
// two-way call read here is the thread's to run next, and the connection
// stays out of epoll's notice while it runs, so that a caller that calls
// one call after another costs no epoll_ctl: should that call run longer
// than kUnpolledMs, or call out of the process, the connection is given
// back to epoll then (rewatchStale(), calledOut()), so that a call sent
// beside it waits no longer for a reader. Anything else read here goes to
// the pool as it would have, with the connection given back first.
void ObjectServer::linger(const ConnectionRef& connection) {
    uint32_t free = 0;
    if (!connection->events.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) {
        // Another thread processes it: the one that read this call, still
        // letting go of its turn, may have left it out of epoll's notice.
        rewatch(connection);
        return;
    }
    bool keepUnwatched = false;
    if (connection->activeCalls.load() != 0) {
        // A call read since this thread was let linger is still to be
        // answered or reported run: a reply that finds no room then needs
        // epoll's word of it, which a thread that waits to read alone
        // would not hear.
        rewatch(connection);
    } else if (unwatch(connection)) {
        for (;;) {
            markPolled(*connection);
            // Checked once out of epoll's notice: an end begun before then
            // shut no socket of this.
            if (connection->group->closing || mShut) {
                break;
            }
            pollfd ready{connection->link.fd(), POLLIN | POLLRDHUP, 0};
            if (poll(&ready, 1, -1) <= 0 || connection->group->ending) {
                break;
            }
            bool readSome = false;
            tLingerRead = true;
            tReadingForPool = true;  // what it queues is this thread's to take
            tQueuedCalls = 0;
            tQueuedOther = false;
            if (!runCaught("serving a connection", [&] { processOnce(connection, &readSome); })) {
                closeConnection(connection);
            }
            tReadingForPool = false;
            tLingerRead = false;
            if (!readSome || tQueuedOther || tQueuedCalls > 1 || !unwatch(connection)) {
                break;  // for the pool, or closed, or a reply waits for room
            }
            {
                // Paused, it is read no more until its calls drain: waited
                // on, its unread bytes would wake this thread for ever.
                const std::lock_guard guard(mPoolLock);
                if (connection->paused) {
                    break;
                }
            }
            if (tQueuedCalls == 1) {
                keepUnwatched = true;
                break;
            }
        }
        if (keepUnwatched) {
            leaveUnpolled(connection);
        } else {
            rewatch(connection);
        }
    }
    // The turn given back; asks that came meanwhile are seen to first.
    if (uint32_t seen = 1;
        !connection->events.compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) {
        processWhileAsked(connection, seen);
    }
}

// Takes `connection` out of epoll's notice; false when it cannot be:
// closed, or a reply waits to be written, which epoll must tell of.
bool ObjectServer::unwatch(const ConnectionRef& connection) {
    return watchConnection(connection, false);
}

void ObjectServer::rewatch(const ConnectionRef& connection) {
    watchConnection(connection, true);
}

// `connection` stays out of epoll's notice while its lingering thread runs
// its call: a thread in epoll keeps time for it.
void ObjectServer::leaveUnpolled(const ConnectionRef& connection) {
    connection->unpolledSince.store(nowNanoseconds(), std::memory_order_relaxed);
    if (connection->unpolled.exchange(true, std::memory_order_acq_rel) ||
        mUnpolled.fetch_add(1, std::memory_order_acq_rel) != 0) {
        return;
    }
    // Every thread in epoll may wait without a bound: one is woken to keep
    // time, once this thread has taken its call, so that the one woken
    // does not take it instead.
    tKeepTime = true;
}

void ObjectServer::markPolled(ServedConnection& connection) {
    if (connection.unpolled.exchange(false, std::memory_order_acq_rel)) {
        mUnpolled.fetch_sub(1, std::memory_order_acq_rel);
    }
}

// On the thread that kept time: the connections out of epoll's notice and
// unpolled for kUnpolledMs are given back to epoll.
void ObjectServer::rewatchStale() {
    const int64_t stale = nowNanoseconds() - int64_t{kUnpolledMs} * 1000000;
    std::vector<ConnectionRef> given;
    {
        const std::lock_guard guard(mUnwatchedLock);
        for (const ConnectionRef& connection : mUnwatched) {
            if (connection->unpolled.load(std::memory_order_acquire) &&
                connection->unpolledSince.load(std::memory_order_relaxed) <= stale) {
                given.push_back(connection);
            }
        }
    }
    for (const ConnectionRef& connection : given) {
        rewatch(connection);
    }
}

void ObjectServer::shutLingered(const Group* group) {
    std::vector<ConnectionRef> lingered;
    {
        const std::lock_guard guard(mUnwatchedLock);
        for (const ConnectionRef& connection : mUnwatched) {
            if (group == nullptr || connection->group.get() == group) {
                lingered.push_back(connection);
            }
        }
    }
    for (const ConnectionRef& connection : lingered) {
        const std::lock_guard guard(connection->writeLock);
        if (connection->link.valid()) {
            ::shutdown(connection->link.fd(), SHUT_RDWR);
        }
    }
}

void ObjectServer::calledOut() {
    if (tRunningFor != nullptr) {
        tRunningOn->rewatch(tRunningFor);
    }
}

// Takes `connection` out of epoll's notice, or gives it back; false when it
// cannot be taken out: closed, or a reply waits to be written, which epoll
// must tell of.
bool ObjectServer::watchConnection(const ConnectionRef& ref, bool watch) {
    ServedConnection& connection = *ref;
    const std::lock_guard guard(connection.writeLock);
    if (!connection.link.valid()) {
        markUnwatched(ref, false);
        return false;
    }
    if (!watch && (connection.watchingWrites || !connection.link.output().empty())) {
        return false;
    }
    if (connection.unwatched == !watch) {
        return true;
    }
    // Edge-triggered even when unwatched: a hang-up, which epoll reports
    // whatever it is asked for, then wakes one thread once.
    epoll_event event{watch ? kReadEvents | (connection.watchingWrites ? EPOLLOUT : 0u) : EPOLLET,
                      {.u64 = connection.id}};
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, connection.link.fd(), &event) != 0) {
        if (watch) {
            // Unwatched, nothing would ever read it again: its caller loses
            // the connection rather than wait for ever.
            ::shutdown(connection.link.fd(), SHUT_RDWR);
        }
        return false;
    }
    markUnwatched(ref, !watch);
    return true;
}

// With the connection's write lock held. The list changes with the flag,
// under that lock, so that a connection is in it exactly while it is
// unwatched.
void ObjectServer::markUnwatched(const ConnectionRef& ref, bool unwatched) {
    if (!unwatched) {
        return markWatched(*ref);
    }
    if (ref->unwatched) {
        return;
    }
    ref->unwatched = true;
    const std::lock_guard listed(mUnwatchedLock);
    mUnwatched.push_back(ref);
}

void ObjectServer::markWatched(ServedConnection& connection) {
    if (!connection.unwatched) {
        return;
    }
    connection.unwatched = false;
    markPolled(connection);  // epoll reads it now
    const std::lock_guard listed(mUnwatchedLock);
    std::erase_if(mUnwatched, [&](const ConnectionRef& ref) { return ref.get() == &connection; });
}

// Every idle thread waits in epoll itself: each event wakes one of them,
// so taking a handler wakes no one, and work queued from elsewhere wakes
// one through mWorkEvent.
void ObjectServer::waitForEvents(std::unique_lock<std::mutex>& lock) {
    ++mWaitingThreads;
    // While a connection is out of epoll's notice and unpolled, one waiting
    // thread keeps time for it; otherwise the wait sets no timer.
    tKeepTime = false;  // this thread keeps it, or another does
    const bool keepsTime = !mTimeKept && mUnpolled.load(std::memory_order_acquire) > 0;
    mTimeKept = mTimeKept || keepsTime;
    lock.unlock();
    epoll_event events[kEventBatch];
    const int count = epoll_wait(mEpoll.get(), events, kEventBatch, keepsTime ? kUnpolledMs : -1);
    if (keepsTime) {
        rewatchStale();
    }
    lock.lock();
    --mWaitingThreads;
    mTimeKept = mTimeKept && !keepsTime;
    if (count <= 0 || mStopping) {
        return;
    }
    if (keepsTime && mUnpolled.load(std::memory_order_acquire) > 0 && mWaitingThreads > 0) {
        // Woken early, this thread may go on to run a handler: a thread
        // still waiting comes back to keep time instead, or a connection
        // left unpolled would wait for a thread to come back by chance.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = write(mWorkEvent.get(), &one, sizeof(one));
    }
    // Reading never blocks; the work read here is this thread's to take
    // first, and the thread that takes a handler makes sure another waits.
    lock.unlock();
    tReadingForPool = true;
    for (int i = 0; i < count; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kStopEventId) {
            continue;  // mStopping is set
        }
        if (id == kWorkEventId) {
            uint64_t signals;
            [[maybe_unused]] const ssize_t ignored =
                read(mWorkEvent.get(), &signals, sizeof(signals));
            continue;  // the loop takes the work
        }
        if ((id & kWatchBit) != 0) {
            watchFired(id);
        } else if (const ConnectionRef connection = find(id)) {
            process(connection);
        }
    }
    tReadingForPool = false;
    lock.lock();
}

status_t ObjectServer::watchHangUp(int socket, std::function<void()> onHangUp, uint64_t* id) {
    return watch(socket, EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLET, std::move(onHangUp), id);
}

status_t ObjectServer::watchRoom(int socket, std::function<void()> onRoom, uint64_t* id) {
    return watch(socket, EPOLLOUT | EPOLLONESHOT, std::move(onRoom), id);
}

status_t ObjectServer::watchReadable(int socket, std::function<void()> onReadable, uint64_t* id) {
    return watch(socket, EPOLLIN | EPOLLONESHOT, std::move(onReadable), id);
}

status_t ObjectServer::watch(int socket, uint32_t events, std::function<void()> work,
                             uint64_t* id) {
    if (status() != OK) {
        return LIMIT_EXCEEDED;
    }
    {
        const std::lock_guard guard(mPoolLock);
        if (mStopping || (mThreads.empty() && startPoolThread() != OK)) {
            return mStopping ? DEAD_OBJECT : LIMIT_EXCEEDED;
        }
    }
    const std::lock_guard guard(mWatchLock);
    const uint64_t watch = kWatchBit | ++mLastWatchId;
    mWatches.emplace(watch, Watch{socket, std::move(work)});
    epoll_event event{events, {.u64 = watch}};
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, socket, &event) != 0) {
        mWatches.erase(watch);
        return LIMIT_EXCEEDED;
    }
    *id = watch;
    return OK;
}

void ObjectServer::unwatch(int socket, uint64_t id) {
    std::function<void()> dropped;  // let go of outside the lock
    const std::lock_guard guard(mWatchLock);
    if (const auto found = mWatches.find(id); found != mWatches.end()) {
        dropped = std::move(found->second.work);
        mWatches.erase(found);
        epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, socket, nullptr);
    }
}

void ObjectServer::watchFired(uint64_t id) {
    std::function<void()> work;
    {
        const std::lock_guard guard(mWatchLock);
        const auto found = mWatches.find(id);
        if (found == mWatches.end()) {
            return;  // unwatched meanwhile
        }
        // Its socket is still open: whoever watches closes it only after
        // unwatch(), which no longer finds the watch.
        work = std::move(found->second.work);
        epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, found->second.socket, nullptr);
        mWatches.erase(found);
    }
    // What it runs may block, as a handler may: it takes a handler of the
    // server's own group.
    const std::lock_guard guard(mPoolLock);
    queueWork(*mOwnGroup, geteuid(), std::move(work));
}

void ObjectServer::shutdown() {
    std::vector<std::thread> threads;
    {
        const std::lock_guard guard(mPoolLock);
        mStopping = true;
        threads.swap(mThreads);
        // Handlers' calls to other processes end with the pool.
        const uint64_t one = 1;
        for (Group* group : mGroups) {
            [[maybe_unused]] const ssize_t ignored = write(group->ended.get(), &one, sizeof(one));
        }
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(mStopEvent.get(), &one, sizeof(one));
    mShut = true;
    shutLingered(nullptr);  // each wakes, and sees the pool ending
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::unordered_map<uint64_t, ConnectionRef> connections;
    {
        const std::lock_guard guard(mPoolLock);
        for (Group* group : mGroups) {
            group->queue.clear();
        }
    }
    {
        const std::lock_guard guard(mWatchLock);
        mWatches.clear();
    }
    {
        const std::lock_guard guard(mConnectionsLock);
        connections.swap(mConnections);
        for (auto& [id, connection] : connections) {
            Usage held = connection->held;
            held.connections = 1;
            mAccounts.release(connection->lookedUpBy.uid, held);
            if (connection->homeCookie != 0) {
                homeRecord().release(std::exchange(connection->homeCookie, 0));
            }
            --connection->group->connections;
        }
    }
    for (auto& [id, connection] : connections) {
        {
            const std::lock_guard guard(connection->writeLock);
            connection->link.close();
            markWatched(*connection);
        }
        {
            // What waits holds its connection.
            const std::lock_guard guard(mPoolLock);
            dropInOrder(*connection);
        }
        dropHanded(*connection);
    }
}

ObjectServer& processObjectServer() {
    // Its threads serve until the process ends, so it is never destroyed.
    static ObjectServer* const server = new ObjectServer;
    return *server;
}

HomeCookie::HomeCookie(IBinder* object) : mCookie(homeRecord().retain(object)) {}

HomeCookie::~HomeCookie() {
    if (mCookie != 0) {
        homeRecord().release(mCookie);
    }
}

sp<IBinder> homeObjectByCookie(uint64_t cookie) {
    return homeRecord().find(cookie);
}

sp<IBinder> homeObjectOf(int socket) {
    HomeName home;
    return peerHomeName(socket, &home) && home.pid == getpid() ? homeRecord().find(home.cookie)
                                                               : nullptr;
}

}  // namespace quorlin::ipc
