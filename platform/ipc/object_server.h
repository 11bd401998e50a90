// Connections bound to local objects, served on a pool of threads: the
// callers of a ServiceHost's services and the objects this process hands
// out to others.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "frame.h"
#include "quorlin/binder.h"
#include "quorlin/service.h"
#include "unique_fd.h"
#include "user_accounts.h"

namespace quorlin::ipc {

struct ServedConnection;

// Sockets sit in one epoll set with EPOLLONESHOT: the pool thread woken for
// a socket owns it until it arms it again, so the calls on one connection
// run in order on one thread at a time while other connections run on
// other threads. The thread that has answered a call may keep the
// connection a moment longer and read its next call itself (linger()). A
// connection is not read while one of its calls runs, so
// a caller that sends faster than its calls are served fills its socket
// and waits, and nothing here grows for it. The object of a connection is
// held while the connection is open; it is released when the other end
// closes, and the other end stays open while any process holds it or it
// is in flight.
class ObjectServer {
  public:
    ObjectServer();
    // Ends the threads and closes every connection (shutdown()).
    ~ObjectServer();
    ObjectServer(const ObjectServer&) = delete;
    ObjectServer& operator=(const ObjectServer&) = delete;

    // How many handlers may run at once. At least 1.
    void setMaxThreads(size_t threads);
    // OK once the server could make its epoll set.
    status_t status() const;

    // Serves `socket`, which must hold credentials of each frame's writer
    // (SO_PASSCRED) or fall back to `lookedUpBy`, as a connection to
    // `object`, charged to `lookedUpBy.uid`. LIMIT_EXCEEDED, the socket
    // closed, past a bound on connections or descriptors. The first call
    // starts the pool.
    status_t serve(UniqueFd socket, const sp<IBinder>& object, CallerIdentity lookedUpBy);
    // A new connection to the local `object`, served here and charged to
    // `uid`, the process that is to get `peerEnd`.
    status_t exportObject(const sp<IBinder>& object, uid_t uid, UniqueFd* peerEnd);

    // Ends the threads and closes every connection; the server serves no more.
    void shutdown();

  private:
    // `callerMayHaveCalled`: the connection's other end has been with its
    // caller for a while, and a query it sent is answered at once.
    status_t admit(std::unique_ptr<ServedConnection> connection, bool callerMayHaveCalled);
    uint32_t answerWaitingQuery(ServedConnection* connection);
    // Starts one more pool thread, with mPoolLock held: OK or LIMIT_EXCEEDED.
    status_t startPoolThread();
    void workerLoop();
    // Serves `events` of `connection` (0: the frame it waited with).
    void serveCaught(ServedConnection* connection, uint32_t events);
    void serveEvent(ServedConnection* connection, uint32_t events);
    void serveFrames(ServedConnection* connection);
    bool answerCall(ServedConnection& connection, Frame& frame);
    bool answerClone(ServedConnection& connection, const Frame& frame);
    void arm(ServedConnection* connection, uint32_t events);
    void closeConnection(ServedConnection* connection);
    // Charges the descriptors the connection's receiver holds to its user;
    // false when the user may hold no more.
    bool chargeHeldDescriptors(ServedConnection* connection);
    // One more read of a connection with a frame begun: OK when bytes came,
    // WOULD_BLOCK when none, anything else when it must be closed.
    status_t readMore(ServedConnection* connection, bool wait = false);
    // Waits a moment for the connection's next bytes on the socket itself:
    // OK when bytes came, WOULD_BLOCK when none came or the thread is
    // needed elsewhere, anything else when it must be closed.
    status_t linger(ServedConnection* connection);
    bool boundLinger(ServedConnection* connection);
    bool takeHandlerSlot();
    void giveHandlerSlot();
    ServedConnection* takeWaiting();
    void keepOneThreadWaiting();

    UniqueFd mEpoll;
    UniqueFd mStopEvent;  // readable once the pool is to end: wakes every thread
    size_t mDescriptorCeiling;

    std::mutex mPoolLock;
    std::vector<std::thread> mThreads;
    size_t mMaxThreads = kDefaultMaxServiceThreads;
    size_t mWaitingThreads = 0;
    size_t mRunningHandlers = 0;
    size_t mLingeringThreads = 0;  // in linger(), beyond the handler bound
    std::deque<ServedConnection*> mSlotQueue;
    bool mStopping = false;

    std::mutex mConnectionsLock;
    std::set<ServedConnection*> mConnections;
    UserAccounts mAccounts;
};

// The server of the objects this process hands out, for processes without
// a ServiceHost as for those with one: made, and its first thread started,
// when the first object leaves the process; it lives as long as the process.
ObjectServer& processObjectServer();

// Readable once the pool the calling thread serves in is ending, -1 on any
// other thread: a handler's call to another process polls it as well, and
// ends with DEAD_OBJECT, so that a call that waits without a bound does
// not keep its host from ending.
int callsEndedEvent();

// The local object that `socket` reaches, when `socket` is the other end of
// a connection this process made for it and still serves: a reference that
// came home. Empty otherwise.
sp<IBinder> homeObjectOf(int socket);

}  // namespace quorlin::ipc
