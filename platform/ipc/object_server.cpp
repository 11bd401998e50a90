// The pool that serves connections bound to local objects, and the record
// of which connections this process made for its own objects.
#include "object_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <semaphore>
#include <string>
#include <utility>

#include "connection.h"
#include "errors.h"
#include "ipc_limits.h"
#include "library_threads.h"
#include "parcel_objects.h"
#include "protocol.h"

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

// A socket by the identity of its kernel object, which no other open
// socket shares.
using SocketKey = std::pair<dev_t, ino_t>;

bool socketKeyOf(int socket, SocketKey* key) {
    struct stat status {};
    if (fstat(socket, &status) != 0) {
        return false;
    }
    *key = {status.st_dev, status.st_ino};
    return true;
}

// The far ends of connections this process made for its own objects and
// still serves, with the object each reaches. An entry leaves before its
// connection drops the object, so the object is alive while it is here.
class HomeRecord {
  public:
    void add(const SocketKey& key, IBinder* object) {
        const std::lock_guard guard(mLock);
        mObjects[key] = object;
    }
    void remove(const SocketKey& key) {
        const std::lock_guard guard(mLock);
        mObjects.erase(key);
    }
    sp<IBinder> find(const SocketKey& key) {
        const std::lock_guard guard(mLock);
        const auto found = mObjects.find(key);
        return found == mObjects.end() ? sp<IBinder>() : sp<IBinder>(found->second);
    }

  private:
    std::mutex mLock;
    std::map<SocketKey, IBinder*> mObjects;
};

// How long a thread waits on a connection it has just served (linger()).
constexpr suseconds_t kLingerMicroseconds = 1000;

// Readable once the pool this thread serves in is ending; -1 on a thread
// of no pool (callsEndedEvent()).
thread_local int tCallsEnded = -1;

// Runs `undo` when the scope ends, however it ends: a throw from a call
// on the way must not leave a count taken.
template <typename Undo>
class OnScopeExit {
  public:
    explicit OnScopeExit(Undo undo) : mUndo(std::move(undo)) {}
    ~OnScopeExit() { mUndo(); }
    OnScopeExit(const OnScopeExit&) = delete;
    OnScopeExit& operator=(const OnScopeExit&) = delete;

  private:
    Undo mUndo;
};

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

struct ServedConnection {
    UniqueFd socket;
    sp<IBinder> object;
    CallerIdentity lookedUpBy;  // who it was made for
    bool hasHomeKey = false;    // its other end was made here, for `object`
    SocketKey homeKey{};
    FrameReceiver receiver{kMaxCallPayload};
    FrameSender sender;
    // A call taken off the stream that waits for a free handler thread, or
    // for a pool thread to take the connection; its payload stays valid as
    // nothing reads this connection meanwhile.
    Frame waiting;
    bool hasWaiting = false;
    bool lingerBounded = false;  // its receive timeout is the linger
    size_t heldDescriptors = 0;  // charged to lookedUpBy's user
    // Held by the thread that serves the connection. Arming it again hands
    // it on, and the next thread may be woken before epoll_ctl has returned
    // to the last: it waits here until the last has let go, so that nothing
    // the last still does overlaps what the next does, closing included.
    std::binary_semaphore owner{1};
};

ObjectServer::ObjectServer()
    : mEpoll(epoll_create1(EPOLL_CLOEXEC)),
      mStopEvent(eventfd(0, EFD_CLOEXEC)),
      mDescriptorCeiling(descriptorCeiling()),
      mAccounts(
          Quotas{kMaxServiceConnectionsPerUser, kMaxHeldDescriptorsPerUser, SIZE_MAX, SIZE_MAX}) {
    mAccounts.exempt(0);
    mAccounts.exempt(geteuid());
    epoll_event stopEvent{EPOLLIN, {.ptr = nullptr}};
    if (mEpoll.valid() && mStopEvent.valid() &&
        epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, mStopEvent.get(), &stopEvent) != 0) {
        mEpoll.reset();
    }
}

ObjectServer::~ObjectServer() {
    shutdown();
}

void ObjectServer::setMaxThreads(size_t threads) {
    const std::lock_guard guard(mPoolLock);
    mMaxThreads = std::max<size_t>(threads, 1);
}

status_t ObjectServer::status() const {
    return mEpoll.valid() && mStopEvent.valid() ? OK : LIMIT_EXCEEDED;
}

status_t ObjectServer::serve(UniqueFd socket, const sp<IBinder>& object,
                             CallerIdentity lookedUpBy) {
    auto connection = std::make_unique<ServedConnection>();
    connection->socket = std::move(socket);
    connection->object = object;
    connection->lookedUpBy = lookedUpBy;
    return admit(std::move(connection), true);
}

status_t ObjectServer::admit(std::unique_ptr<ServedConnection> connection,
                             bool callerMayHaveCalled) {
    // Past a limit the connection is closed, and its caller sees a dead
    // object, rather than let callers run this process out of descriptors.
    // The socket is left blocking: every read and write here says
    // MSG_DONTWAIT, which saves two calls per connection.
    const uid_t uid = connection->lookedUpBy.uid;
    if (status() != OK || connection->object == nullptr ||
        static_cast<size_t>(connection->socket.get()) >= mDescriptorCeiling) {
        return LIMIT_EXCEEDED;
    }
    connection->receiver.passCredentials();
    {
        const std::lock_guard guard(mConnectionsLock);
        if (mConnections.size() >= kMaxServiceConnections ||
            !mAccounts.allows(uid, Usage{.connections = 1})) {
            return LIMIT_EXCEEDED;
        }
        mAccounts.charge(uid, Usage{.connections = 1});
        mConnections.insert(connection.get());
    }
    {
        const std::lock_guard guard(mPoolLock);
        if (mStopping) {
            closeConnection(connection.release());
            return DEAD_OBJECT;
        }
        // Without a first thread nothing would ever read the connection.
        if (mThreads.empty() && startPoolThread() != OK) {
            closeConnection(connection.release());
            return LIMIT_EXCEEDED;
        }
    }
    ServedConnection* raw = connection.release();
    uint32_t watch = EPOLLIN;
    if (callerMayHaveCalled &&
        !runCaught("serving a connection", [&] { watch = answerWaitingQuery(raw); })) {
        closeConnection(raw);
        return LIMIT_EXCEEDED;
    }
    if (watch == 0) {
        return OK;  // closed: the caller's last call is answered, or it broke off
    }
    epoll_event event{watch | EPOLLONESHOT, {.ptr = raw}};
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, raw->socket.get(), &event) != 0) {
        closeConnection(raw);
        return LIMIT_EXCEEDED;
    }
    return OK;
}

// By the time the manager's pass of a connection is read, its caller has
// often sent its first call: the interface query, for a listing. Answering
// a query that is already here on the thread that takes the connection,
// which a query never blocks, spares waking a pool thread for it. Any other
// first frame is left for the pool, which takes it before reading again;
// EPOLLOUT, always ready on a new socket, has a thread take it at once.
// The events to watch the connection for next; 0 once it is closed.
uint32_t ObjectServer::answerWaitingQuery(ServedConnection* connection) {
    if (dynamic_cast<Service*>(connection->object.get()) == nullptr) {
        return EPOLLIN;  // a reference to another process's object: any call is forwarded
    }
    const status_t received = readMore(connection);
    if (received == WOULD_BLOCK) {
        return EPOLLIN;
    }
    Frame frame;
    const status_t status = received == OK ? connection->receiver.next(&frame) : received;
    if (status == NOT_ENOUGH_DATA) {
        return EPOLLIN;
    }
    if (status != OK) {
        closeConnection(connection);
        return 0;
    }
    uint32_t prefix[2] = {0, 0};
    if (frame.type == FrameType::kTransaction && frame.size >= kCallPrefixSize) {
        std::memcpy(prefix, frame.payload, sizeof(prefix));
    }
    if (frame.type != FrameType::kTransaction || prefix[0] != INTERFACE_QUERY_CODE) {
        connection->waiting = std::move(frame);
        connection->hasWaiting = true;
        return EPOLLIN | EPOLLOUT;
    }
    const bool last = (prefix[1] & kFlagLastCall) != 0;
    if (!answerCall(*connection, frame) || connection->sender.broken() ||
        (last && connection->sender.empty())) {
        closeConnection(connection);
        return 0;
    }
    if (!connection->sender.empty()) {
        return EPOLLOUT;
    }
    return connection->receiver.pending() > 0 ? EPOLLIN | EPOLLOUT : EPOLLIN;
}

status_t ObjectServer::exportObject(const sp<IBinder>& object, uid_t uid, UniqueFd* peerEnd) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return lastErrorStatus();
    }
    auto connection = std::make_unique<ServedConnection>();
    connection->socket.reset(ends[0]);
    UniqueFd given(ends[1]);
    // Credentials on before the other end can write: every call then names
    // the process that sent it, whoever holds the reference by then.
    if (enablePassCredentials(connection->socket.get()) != OK ||
        !socketKeyOf(given.get(), &connection->homeKey)) {
        return LIMIT_EXCEEDED;
    }
    connection->object = object;
    connection->lookedUpBy = CallerIdentity{uid, 0};
    connection->hasHomeKey = true;
    const SocketKey key = connection->homeKey;
    // Recorded before it is served, so that it comes home even if it is
    // passed straight back.
    homeRecord().add(key, object.get());
    if (const status_t status = admit(std::move(connection), false); status != OK) {
        homeRecord().remove(key);
        return status;
    }
    *peerEnd = std::move(given);
    return OK;
}

int callsEndedEvent() {
    return tCallsEnded;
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

// What serving a connection throws (handlers' throws are answered in
// runHandler; this is the library's own, out of memory) closes that
// connection, and the thread goes on serving the others. Until it hands the
// connection on (arm) or closes it, the thread alone holds it, and neither
// throws, so the connection is still this thread's to close.
void ObjectServer::serveCaught(ServedConnection* connection, uint32_t events) {
    const bool served = runCaught("serving a connection", [&] {
        if (events == 0) {
            serveFrames(connection);
        } else {
            serveEvent(connection, events);
        }
    });
    if (!served) {
        closeConnection(connection);
    }
}

void ObjectServer::workerLoop() {
    // A handler's calls to other processes end with the pool (shutdown()).
    tCallsEnded = mStopEvent.get();
    for (;;) {
        epoll_event event{};
        {
            const std::lock_guard guard(mPoolLock);
            ++mWaitingThreads;
        }
        const int count = epoll_wait(mEpoll.get(), &event, 1, -1);
        {
            const std::lock_guard guard(mPoolLock);
            --mWaitingThreads;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 || event.data.ptr == nullptr) {
            return;  // stopping
        }
        auto* connection = static_cast<ServedConnection*>(event.data.ptr);
        connection->owner.acquire();
        serveCaught(connection, event.events);
        // Connections that waited for a handler thread are served by the
        // one that freed it.
        while (ServedConnection* waiting = takeWaiting()) {
            serveCaught(waiting, 0);
        }
    }
}

void ObjectServer::serveEvent(ServedConnection* connection, uint32_t events) {
    const int fd = connection->socket.get();
    if ((events & EPOLLOUT) != 0) {
        if (connection->sender.flush(fd) != OK) {
            return connection->sender.broken() ? closeConnection(connection)
                                               : arm(connection, EPOLLOUT);
        }
    } else if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        const status_t status = connection->receiver.receive(fd);
        if (status != OK && status != WOULD_BLOCK) {
            return closeConnection(connection);  // gone, or sent descriptors with no frame
        }
        if (!chargeHeldDescriptors(connection)) {
            return closeConnection(connection);
        }
    }
    serveFrames(connection);
}

status_t ObjectServer::readMore(ServedConnection* connection, bool wait) {
    const status_t status = connection->receiver.receive(connection->socket.get(), wait);
    if (status == OK && !chargeHeldDescriptors(connection)) {
        return LIMIT_EXCEEDED;
    }
    return status;
}

// A caller that calls in a loop sends its next call within microseconds of
// its answer, and the rest of a frame begun follows the first bytes as
// closely. Waiting on the socket itself for a moment reads them at the cost
// of a plain round trip, where handing the connection back to epoll costs a
// re-arm and a wake through the epoll set, a third of a small call. A
// thread waits so only while another waits in epoll for everyone else and a
// handler slot stays free for them: where lingering threads' calls would
// queue for slots, they cost more than the wake they save.
status_t ObjectServer::linger(ServedConnection* connection) {
    {
        const std::lock_guard guard(mPoolLock);
        if (mStopping || mWaitingThreads == 0 ||
            mRunningHandlers + mLingeringThreads + 1 >= mMaxThreads) {
            return WOULD_BLOCK;
        }
        ++mLingeringThreads;
    }
    const OnScopeExit lingered([this] {
        const std::lock_guard guard(mPoolLock);
        --mLingeringThreads;
    });
    return boundLinger(connection) ? readMore(connection, true) : WOULD_BLOCK;
}

// The socket's receive timeout, set once, ends a linger.
bool ObjectServer::boundLinger(ServedConnection* connection) {
    if (!connection->lingerBounded) {
        const timeval bound{0, kLingerMicroseconds};
        connection->lingerBounded = setsockopt(connection->socket.get(), SOL_SOCKET, SO_RCVTIMEO,
                                               &bound, sizeof(bound)) == 0;
    }
    return connection->lingerBounded;
}

bool ObjectServer::chargeHeldDescriptors(ServedConnection* connection) {
    const size_t held = connection->receiver.heldDescriptors();
    const uid_t uid = connection->lookedUpBy.uid;
    const std::lock_guard guard(mConnectionsLock);
    if (held > connection->heldDescriptors &&
        !mAccounts.allows(uid, Usage{.descriptors = held - connection->heldDescriptors})) {
        return false;
    }
    mAccounts.release(uid, Usage{.descriptors = connection->heldDescriptors});
    mAccounts.charge(uid, Usage{.descriptors = held});
    connection->heldDescriptors = held;
    return true;
}

void ObjectServer::serveFrames(ServedConnection* connection) {
    bool answered = false;
    for (;;) {
        Frame frame;
        if (connection->hasWaiting) {
            frame = std::move(connection->waiting);
            connection->hasWaiting = false;
        } else {
            const status_t status = connection->receiver.next(&frame);
            if (status == NOT_ENOUGH_DATA) {
                // The rest of a frame begun is likely in already: read it
                // now rather than through another round of epoll.
                const bool begun = connection->receiver.pending() > 0;
                status_t more = begun ? readMore(connection) : WOULD_BLOCK;
                if (more == WOULD_BLOCK && (begun || answered)) {
                    more = linger(connection);
                }
                if (more == OK) {
                    continue;
                }
                return more == WOULD_BLOCK ? arm(connection, EPOLLIN) : closeConnection(connection);
            }
            if (status != OK) {
                return closeConnection(connection);
            }
        }
        if (frame.type == FrameType::kClone) {
            if (!answerClone(*connection, frame)) {
                return closeConnection(connection);
            }
            answered = true;
        } else {
            if (frame.type != FrameType::kTransaction || frame.size < kCallPrefixSize) {
                return closeConnection(connection);
            }
            uint32_t prefix[2];
            std::memcpy(prefix, frame.payload, sizeof(prefix));
            const bool query = prefix[0] == INTERFACE_QUERY_CODE;
            const bool last = (prefix[1] & kFlagLastCall) != 0;
            if (!query && !takeHandlerSlot()) {
                const std::lock_guard guard(mPoolLock);
                connection->waiting = std::move(frame);
                connection->hasWaiting = true;
                mSlotQueue.push_back(connection);
                return;
            }
            bool kept;
            {
                const OnScopeExit slotGiven([&] {
                    if (!query) {
                        giveHandlerSlot();
                    }
                });
                kept = answerCall(*connection, frame);
            }
            answered = true;
            if (!kept || (last && connection->sender.empty())) {
                return closeConnection(connection);
            }
        }
        if (connection->sender.broken()) {
            return closeConnection(connection);
        }
        // A caller that does not read its replies is not read either.
        if (!connection->sender.empty()) {
            return arm(connection, EPOLLOUT);
        }
    }
}

bool ObjectServer::answerCall(ServedConnection& connection, Frame& frame) {
    uint32_t prefix[2];
    std::memcpy(prefix, frame.payload, sizeof(prefix));
    const uint32_t code = prefix[0];
    const uint32_t flags = prefix[1] & ~kFlagLastCall;
    const CallerIdentity identity = frame.hasSender
                                        ? CallerIdentity{frame.sender.uid, frame.sender.pid}
                                        : connection.lookedUpBy;
    Parcel data;
    Parcel reply;
    status_t status;
    if (frame.fds.empty() && !frame.descriptorsLost) {
        status = takeParcel(connection.receiver, frame, kCallPrefixSize, &data);
    } else if (takeParcelWithObjects(connection.receiver, frame, kCallPrefixSize, &data) != OK) {
        return false;  // descriptors that are not the parcel's objects
    } else {
        status = OK;
    }
    if (status == OK) {
        status = runHandler(*connection.object, code, flags, data, identity, &reply);
    }
    if ((flags & FLAG_ONEWAY) != 0) {
        return true;
    }
    std::vector<UniqueFd> fds;
    if (status == OK) {
        status = objectsToWire(reply, this, identity.uid, &fds);
    }
    const size_t replySize = status == OK ? reply.dataSize() : 0;
    connection.sender.send(connection.socket.get(), FrameType::kReply,
                           {{&status, sizeof(status)}, {reply.data(), replySize}}, std::move(fds));
    return true;
}

bool ObjectServer::answerClone(ServedConnection& connection, const Frame& frame) {
    if (frame.size != 0 || !frame.fds.empty() || frame.descriptorsLost) {
        return false;
    }
    const uid_t uid = frame.hasSender ? frame.sender.uid : connection.lookedUpBy.uid;
    UniqueFd clone;
    const status_t status = exportObject(connection.object, uid, &clone);
    connection.sender.send(connection.socket.get(), FrameType::kCloneReply,
                           {{&status, sizeof(status)}}, std::move(clone));
    return true;
}

void ObjectServer::arm(ServedConnection* connection, uint32_t events) {
    // Frames taken since the last read gave their descriptors on.
    chargeHeldDescriptors(connection);
    epoll_event event{events | EPOLLONESHOT, {.ptr = connection}};
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, connection->socket.get(), &event) != 0) {
        return closeConnection(connection);
    }
    connection->owner.release();
}

// Called only for a connection that is not armed: one whose event this
// thread took (EPOLLONESHOT disarmed it) or one never added. Closing its
// socket, the one reference to it, takes it out of the epoll set, so no
// EPOLL_CTL_DEL is spent on each caller that goes.
void ObjectServer::closeConnection(ServedConnection* connection) {
    {
        const std::lock_guard guard(mConnectionsLock);
        if (mConnections.erase(connection) != 0) {
            mAccounts.release(connection->lookedUpBy.uid,
                              Usage{.connections = 1, .descriptors = connection->heldDescriptors});
        }
        if (connection->hasHomeKey) {
            homeRecord().remove(connection->homeKey);
        }
    }
    delete connection;
}

bool ObjectServer::takeHandlerSlot() {
    {
        const std::lock_guard guard(mPoolLock);
        if (mRunningHandlers >= mMaxThreads) {
            return false;
        }
        ++mRunningHandlers;
    }
    keepOneThreadWaiting();
    return true;
}

void ObjectServer::giveHandlerSlot() {
    const std::lock_guard guard(mPoolLock);
    --mRunningHandlers;
}

ServedConnection* ObjectServer::takeWaiting() {
    const std::lock_guard guard(mPoolLock);
    if (mSlotQueue.empty() || mRunningHandlers >= mMaxThreads || mStopping) {
        return nullptr;
    }
    ServedConnection* connection = mSlotQueue.front();
    mSlotQueue.pop_front();
    return connection;
}

// A thread that starts a handler leaves another in epoll_wait, so that the
// interface query and other connections are never held up by a busy handler.
void ObjectServer::keepOneThreadWaiting() {
    const std::lock_guard guard(mPoolLock);
    if (mWaitingThreads == 0 && !mStopping &&
        mThreads.size() < mMaxThreads + 1 + mLingeringThreads) {
        // Without another thread, the calls that come meanwhile wait for
        // this one or another to come back to epoll: slower, never lost.
        startPoolThread();
    }
}

void ObjectServer::shutdown() {
    std::vector<std::thread> threads;
    {
        const std::lock_guard guard(mPoolLock);
        mStopping = true;
        threads.swap(mThreads);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(mStopEvent.get(), &one, sizeof(one));
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Connections parked for a handler thread are among mConnections.
    mSlotQueue.clear();
    std::set<ServedConnection*> connections;
    {
        const std::lock_guard guard(mConnectionsLock);
        connections.swap(mConnections);
        for (ServedConnection* connection : connections) {
            mAccounts.release(connection->lookedUpBy.uid,
                              Usage{.connections = 1, .descriptors = connection->heldDescriptors});
            if (connection->hasHomeKey) {
                homeRecord().remove(connection->homeKey);
            }
        }
    }
    for (ServedConnection* connection : connections) {
        delete connection;
    }
}

ObjectServer& processObjectServer() {
    // Its threads serve until the process ends, so it is never destroyed.
    static ObjectServer* const server = new ObjectServer;
    return *server;
}

sp<IBinder> homeObjectOf(int socket) {
    SocketKey key;
    ucred maker{};
    // The other end of a pair reports the process that made the pair.
    if (!socketKeyOf(socket, &key) || peerCredentials(socket, &maker) != OK ||
        maker.pid != getpid()) {
        return nullptr;
    }
    return homeRecord().find(key);
}

}  // namespace quorlin::ipc
