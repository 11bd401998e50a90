// The client side: the service manager over its socket, and binders that
// talk straight to a service on the connection the manager made for them.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "errors.h"
#include "frame.h"
#include "ipc_limits.h"
#include "protocol.h"
#include "quorlin/ipc.h"
#include "unix_socket.h"

namespace quorlin {

using ipc::Frame;
using ipc::FrameReceiver;
using ipc::FrameType;
using ipc::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

// When a wait ends; none for a wait without a bound.
using Deadline = std::optional<Clock::time_point>;

Deadline deadlineAfter(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        return std::nullopt;
    }
    return Clock::now() + timeout;
}

// Waits for `events` on `socket` until the deadline: OK, TIMED_OUT, or
// DEAD_OBJECT when poll itself fails.
status_t waitFor(int socket, short events, const Deadline& deadline) {
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd ready{socket, events, 0};
        const int polled = poll(&ready, 1, timeoutMs);
        if (polled > 0) {
            return OK;
        }
        if (polled == 0) {
            return TIMED_OUT;
        }
        if (errno != EINTR) {
            return DEAD_OBJECT;
        }
    }
}

// Writes a whole frame before the deadline. A frame cut short leaves the
// stream unusable, so any failure here ends the connection.
status_t sendFrameWithin(int socket, FrameType type, std::initializer_list<ipc::Bytes> payload,
                         const Deadline& deadline) {
    std::vector<uint8_t> bytes;
    ipc::FrameHeader header{0, static_cast<uint16_t>(type), 0};
    for (const ipc::Bytes& piece : payload) {
        header.size += static_cast<uint32_t>(piece.size);
    }
    const size_t total = sizeof(header) + header.size;
    // Small frames, the common case, go out in one call without a copy.
    iovec pieces[5];
    size_t count = 0;
    pieces[count++] = {&header, sizeof(header)};
    for (const ipc::Bytes& piece : payload) {
        if (piece.size > 0) {
            pieces[count++] = {const_cast<void*>(piece.data), piece.size};
        }
    }
    size_t written = 0;
    while (written < total) {
        // Rebuild the remaining pieces from the start each time: simple, and
        // a partial write of a call is rare.
        iovec left[5];
        size_t leftCount = 0;
        size_t skip = written;
        for (size_t i = 0; i < count; ++i) {
            if (skip >= pieces[i].iov_len) {
                skip -= pieces[i].iov_len;
                continue;
            }
            left[leftCount++] = {static_cast<uint8_t*>(pieces[i].iov_base) + skip,
                                 pieces[i].iov_len - skip};
            skip = 0;
        }
        const ssize_t result = ipc::sendMessage(socket, left, leftCount, nullptr, 0, MSG_DONTWAIT);
        if (result > 0) {
            written += static_cast<size_t>(result);
            continue;
        }
        if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return DEAD_OBJECT;
        }
        if (const status_t status = waitFor(socket, POLLOUT, deadline); status != OK) {
            return status;
        }
    }
    return OK;
}

status_t receiveFrameWithin(int socket, FrameReceiver& receiver, Frame* frame,
                            const Deadline& deadline) {
    for (;;) {
        const status_t status = receiver.next(frame);
        if (status != NOT_ENOUGH_DATA) {
            return status;
        }
        // Without a bound a blocking read waits by itself, saving a poll per
        // reply on the common path.
        if (deadline) {
            if (const status_t ready = waitFor(socket, POLLIN, deadline); ready != OK) {
                return ready;
            }
        }
        const status_t received = receiver.receive(socket, !deadline);
        if (received != OK && received != WOULD_BLOCK) {
            return received;
        }
    }
}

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

    // Sends one frame and, unless `oneWay`, takes its reply, within the
    // deadline.
    status_t exchange(FrameType type, std::initializer_list<ipc::Bytes> payload, bool oneWay,
                      const Deadline& deadline, Frame* reply) {
        if (!mSocket.valid()) {
            return DEAD_OBJECT;
        }
        if (const status_t status = sendFrameWithin(mSocket.get(), type, payload, deadline);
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

    status_t fail(status_t status) {
        mSocket.reset();
        mOwedReplies = 0;
        return status;
    }

    FrameReceiver& receiver() { return mReceiver; }
    bool connected() const { return mSocket.valid(); }

  private:
    status_t takeReply(const Deadline& deadline, Frame* reply) {
        const status_t status = receiveFrameWithin(mSocket.get(), mReceiver, reply, deadline);
        if (status == TIMED_OUT) {
            return TIMED_OUT;  // still owed: the connection stays usable
        }
        return status == OK ? OK : fail(status == WOULD_BLOCK ? DEAD_OBJECT : status);
    }

    std::mutex mLock;
    UniqueFd mSocket;
    FrameReceiver mReceiver;
    size_t mOwedReplies = 0;
};

class RemoteBinder : public IBinder {
  public:
    explicit RemoteBinder(UniqueFd socket)
        : mChannel(std::move(socket), ipc::kReplyPrefixSize + Parcel::kMaxDataSize) {}

  protected:
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // The library answers the interface query without running a
        // handler, so a service that leaves it unanswered is hung: the
        // caller, who may be listing every service, does not wait on it
        // without end.
        const std::chrono::milliseconds timeout =
            code == INTERFACE_QUERY_CODE ? std::chrono::milliseconds(ipc::kInterfaceQueryTimeoutMs)
                                         : kNoTimeout;
        return call(code, data, reply, flags, deadlineAfter(timeout));
    }

    status_t transactWithin(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                            std::chrono::milliseconds timeout) override {
        return call(code, data, reply, flags, deadlineAfter(timeout));
    }

  private:
    status_t call(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                  const Deadline& deadline);

    Channel mChannel;
};

status_t RemoteBinder::call(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                            const Deadline& deadline) {
    if (data.hasObjects()) {
        return INVALID_OPERATION;  // a binder cannot leave its process
    }
    if (data.dataSize() > Parcel::kMaxDataSize) {
        return PARCEL_TOO_LARGE;
    }
    const bool oneWay = (flags & FLAG_ONEWAY) != 0;
    const uint32_t prefix[2] = {code, flags};
    const auto guard = mChannel.lock();
    Frame frame;
    if (const status_t status = mChannel.exchange(
            FrameType::kTransaction, {{prefix, sizeof(prefix)}, {data.data(), data.dataSize()}},
            oneWay, deadline, &frame);
        status != OK || oneWay) {
        return status;
    }
    if (frame.type != FrameType::kReply || frame.size < ipc::kReplyPrefixSize ||
        !frame.fds.empty() || mChannel.receiver().pending() != 0) {
        return mChannel.fail(BAD_MESSAGE);
    }
    int32_t status;
    std::memcpy(&status, frame.payload, sizeof(status));
    if (status != OK) {
        return status;
    }
    if (ipc::takeParcel(mChannel.receiver(), frame, ipc::kReplyPrefixSize, reply) != OK) {
        return mChannel.fail(BAD_MESSAGE);
    }
    return OK;
}

status_t openManager(const std::string& path, UniqueFd* socket, uid_t* impostor) {
    UniqueFd connected;
    if (const int error = ipc::connectUnix(path, &connected); error != 0) {
        return error == EACCES || error == EPERM ? PERMISSION_DENIED : DEAD_OBJECT;
    }
    uid_t actual = 0;
    if (const status_t status = ipc::checkManagerCredentials(connected.get(), &actual);
        status != OK) {
        if (impostor != nullptr) {
            *impostor = actual;
        }
        return status;
    }
    *socket = std::move(connected);
    return OK;
}

}  // namespace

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
        if (const status_t status = openManager(mPath, &socket, nullptr); status != OK) {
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
                                                       false, std::nullopt, &frame);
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
    if (const status_t status = openManager(path, &socket, impostor); status != OK) {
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
    *binder = sp<RemoteBinder>::make(std::move(socket));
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
