// One peer's socket on an event loop.
#include "connection.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include "errors.h"

namespace quorlin::ipc {

Connection::Connection(UniqueFd socket, size_t maxPayload)
    : mSocket(std::move(socket)), mInput(maxPayload) {}

// Removes the watch from the loop, so the handler the loop holds is not called for this descriptor
// after the connection is gone.
Connection::~Connection() {
    detach();
}

status_t Connection::attach(EventLoop* loop, EventLoop::Handler handler) {
    // The loop is always told to wait for input alone, and mInterest records that, so
    // updateInterest compares against what epoll really watches.
    mInterest = EPOLLIN;
    if (const status_t status = loop->add(mSocket.get(), mInterest, std::move(handler));
        status != OK) {
        return status;
    }
    // Set only once the loop accepted the descriptor: after a failed attach, detach and
    // updateInterest find no loop and do nothing.
    mLoop = loop;
    // Matches the EPOLLIN just registered, whatever setReading chose before the attach.
    mReading = true;
    return OK;
}

void Connection::close() {
    // Detaches first, while mSocket still holds the descriptor number the loop's watch is keyed
    // by.
    detach();
    mSocket.reset();
}

void Connection::detach() {
    // No loop means never attached or already detached, so close followed by the destructor
    // removes nothing twice.
    if (mLoop != nullptr) {
        mLoop->remove(mSocket.get());
        mLoop = nullptr;
    }
}

status_t Connection::setReading(bool reading) {
    mReading = reading;
    return updateInterest();
}

status_t Connection::updateInterest() {
    if (mLoop == nullptr) {
        return OK;
    }
    // Reading with frames queued gives EPOLLIN|EPOLLOUT; not reading with nothing queued gives 0,
    // so the loop reports no input or output events for this socket.
    const uint32_t interest = (mReading ? EPOLLIN : 0u) | (mOutput.empty() ? 0u : EPOLLOUT);
    // Spares the epoll_ctl call when nothing changed, as on every send that leaves output queued.
    if (interest == mInterest) {
        return OK;
    }
    mInterest = interest;
    return mLoop->modify(mSocket.get(), interest);
}

bool Connection::send(FrameType type, std::initializer_list<Bytes> payload,
                      std::vector<UniqueFd> fds) {
    const bool sent = mOutput.send(mSocket.get(), type, payload, std::move(fds));
    // A frame the socket could not take whole stays queued and turns EPOLLOUT on; the status of
    // that change is not returned.
    updateInterest();
    return sent;
}

status_t Connection::flush() {
    const status_t status = mOutput.flush(mSocket.get());
    // Once the queue drains, EPOLLOUT goes off, so the loop stops waking for a socket that is
    // merely writable.
    updateInterest();
    return status;
}

status_t peerCredentials(int socket, ucred* credentials) {
    socklen_t size = sizeof(*credentials);
    return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, credentials, &size) == 0 ? OK
                                                                                : lastErrorStatus();
}

status_t enablePassCredentials(int socket) {
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0 ? OK
                                                                             : lastErrorStatus();
}

bool isUnixStreamSocket(int fd) {
    int type = 0;
    int domain = 0;
    socklen_t size = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
        return false;
    }
    // getsockopt wrote the length back, so it is reset before the second query.
    size = sizeof(domain);
    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && type == SOCK_STREAM &&
           domain == AF_UNIX;
}

status_t setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return lastErrorStatus();
    }
    return OK;
}

}  // namespace quorlin::ipc
