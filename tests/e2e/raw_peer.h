// A peer of the manager made of raw frames, for tests that must send what
// no library would, and readings of another process's descriptors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"
#include "ipc_limits.h"
#include "unique_fd.h"

namespace quorlin::testing {

using Bytes = std::vector<uint8_t>;

// A frame as it goes on the wire; `claimed` replaces the payload's size in
// the header when it is not zero.
Bytes frameBytes(uint16_t type, const Bytes& payload, uint16_t fdCount = 0, uint32_t claimed = 0);
// A Register, Lookup or List frame holding one name.
Bytes nameRequest(ipc::FrameType type, const char* name);

class RawPeer {
  public:
    // Connects to the manager at `path`; valid() tells whether it did.
    explicit RawPeer(const std::string& path);
    // Takes a connection made otherwise, such as one the manager passed.
    explicit RawPeer(ipc::UniqueFd socket) : mSocket(std::move(socket)) {}

    bool valid() const { return mSocket.valid(); }
    int fd() const { return mSocket.get(); }
    void close() { mSocket.reset(); }

    // Blocking write of every byte; false when the manager has gone.
    bool send(const Bytes& bytes);
    // One write with `count` descriptors passed alongside.
    bool sendWithDescriptors(const Bytes& bytes, int count);
    // Non-blocking write of a whole small frame: false when the socket is full.
    bool trySend(const Bytes& bytes);
    // Registers `name` and returns the manager's answer.
    status_t registerName(const char* name);
    // Looks `name` up and returns the manager's answer, with the passed
    // connection in `connection` when OK.
    status_t lookUp(const char* name, ipc::UniqueFd* connection);
    // Waits up to `timeout` for the next frame; TIMED_OUT when none came.
    status_t receive(ipc::Frame* frame, std::chrono::milliseconds timeout);
    // Whether the other end closes this connection within `timeout`;
    // whatever it sent first is read and dropped.
    bool closedByOtherEnd(std::chrono::milliseconds timeout);

  private:
    ipc::UniqueFd mSocket;
    ipc::FrameReceiver mReceiver{ipc::kMaxManagerReply};
};

// Descriptors `pid` has open, from /proc.
size_t openDescriptors(pid_t pid);
// Threads `pid` runs with the name `name`, from /proc.
size_t threadsNamed(pid_t pid, const std::string& name);
// The same once it has stayed put for a moment: a process closes what it
// passed on just after the send that a test may already have seen arrive.
size_t settledDescriptors(pid_t pid);

}  // namespace quorlin::testing
