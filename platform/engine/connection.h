// One peer's socket on an event loop: the frames in, the frames out with
// their descriptors, who the peer is, and the events the loop waits for.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "event_loop.h"
#include "frame.h"
#include "quorlin/status.h"
#include "unique_fd.h"

namespace quorlin::ipc {

class Connection {
  public:
    // On a loop, `socket` must be non-blocking (or only ever used with
    // MSG_DONTWAIT). A connection its owner drives itself, as a pool
    // thread or a caller waiting for its reply does, may be read and
    // written blocking through input() and the wire's writeFrame().
    Connection(UniqueFd socket, size_t maxPayload);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return mSocket.get(); }
    bool valid() const { return mSocket.valid(); }
    // Closes the socket; an epoll set forgets it with its last descriptor.
    void close();

    // Joins `loop`; `handler` runs for each event. Reading starts on.
    status_t attach(EventLoop* loop, EventLoop::Handler handler);
    void detach();
    // Whether the loop waits for input; output is always waited for while
    // some is queued. A peer whose replies pile up is not read.
    status_t setReading(bool reading);
    bool reading() const { return mReading; }

    status_t receive() { return mInput.receive(mSocket.get()); }
    status_t next(Frame* frame) { return mInput.next(frame); }
    // Queues a frame; false when the peer is gone (output().failure()).
    bool send(FrameType type, std::initializer_list<Bytes> payload, std::vector<UniqueFd> fds = {});
    status_t flush();
    size_t unreadDescriptors() { return mOutput.unreadDescriptors(mSocket.get()); }

    FrameReceiver& input() { return mInput; }
    FrameSender& output() { return mOutput; }

  private:
    status_t updateInterest();

    UniqueFd mSocket;
    FrameReceiver mInput;
    FrameSender mOutput;
    EventLoop* mLoop = nullptr;
    bool mReading = true;
    uint32_t mInterest = 0;
};

// The credentials of the process at the other end of a connected socket.
status_t peerCredentials(int socket, ucred* credentials);
// Asks the kernel to attach the writer's credentials to what arrives on
// `socket`; it must be set before the peer writes.
status_t enablePassCredentials(int socket);
status_t setNonBlocking(int fd);
// Whether `fd` is a Unix stream socket, the only thing a reference may be.
bool isUnixStreamSocket(int fd);

}  // namespace quorlin::ipc
