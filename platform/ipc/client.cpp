// The client side: the service manager over its socket, and binders that
// talk straight to a service on the connection the manager made for them.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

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

// receiveFrameBlocking with a deadline: TIMED_OUT once `timeoutMs` passed.
status_t receiveFrameWithin(int socket, FrameReceiver& receiver, Frame* frame, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const status_t status = receiver.next(frame);
        if (status != NOT_ENOUGH_DATA) {
            return status;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{socket, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (polled == 0) {
            return TIMED_OUT;
        }
        if (polled < 0 && errno != EINTR) {
            return DEAD_OBJECT;
        }
        if (const status_t received = polled > 0 ? receiver.receive(socket) : OK; received != OK) {
            return received == WOULD_BLOCK ? DEAD_OBJECT : received;
        }
    }
}

// One request and its reply at a time on a socket. Once the stream is
// broken or out of step, no later reply could be trusted to answer its own
// request: the socket is closed for good, and later requests get DEAD_OBJECT.
class Channel {
  public:
    Channel(UniqueFd socket, size_t maxReply) : mSocket(std::move(socket)), mReceiver(maxReply) {}

    // Held while a request is sent and its reply read.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mLock); }

    // Sends one frame and waits for the next, for at most `timeoutMs` when
    // that is not negative.
    status_t exchange(FrameType type, std::initializer_list<ipc::Bytes> payload, int timeoutMs,
                      Frame* reply) {
        if (!mSocket.valid()) {
            return DEAD_OBJECT;
        }
        if (ipc::sendFrameBlocking(mSocket.get(), type, payload) != OK) {
            return fail(DEAD_OBJECT);
        }
        const status_t status =
            timeoutMs < 0 ? ipc::receiveFrameBlocking(mSocket.get(), mReceiver, reply)
                          : receiveFrameWithin(mSocket.get(), mReceiver, reply, timeoutMs);
        return status == OK ? OK : fail(status);
    }

    status_t fail(status_t status) {
        mSocket.reset();
        return status;
    }

    FrameReceiver& receiver() { return mReceiver; }

    bool connected() {
        const auto guard = lock();
        return mSocket.valid();
    }

  private:
    std::mutex mLock;
    UniqueFd mSocket;
    FrameReceiver mReceiver;
};

class RemoteBinder : public IBinder {
  public:
    explicit RemoteBinder(UniqueFd socket)
        : mChannel(std::move(socket), ipc::kReplyPrefixSize + Parcel::kMaxDataSize) {}

  protected:
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

  private:
    Channel mChannel;
};

status_t RemoteBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (data.hasObjects()) {
        return INVALID_OPERATION;  // a binder cannot leave its process
    }
    if (data.dataSize() > Parcel::kMaxDataSize) {
        return PARCEL_TOO_LARGE;
    }
    // The library answers the interface query without running a handler, so
    // a service that leaves it unanswered is hung or busy: the caller, who
    // may be listing every service, does not wait on it without end.
    const int timeoutMs = code == INTERFACE_QUERY_CODE ? ipc::kInterfaceQueryTimeoutMs : -1;
    const uint32_t prefix[2] = {code, flags};
    const auto guard = mChannel.lock();
    Frame frame;
    if (const status_t status = mChannel.exchange(
            FrameType::kTransaction, {{prefix, sizeof(prefix)}, {data.data(), data.dataSize()}},
            timeoutMs, &frame);
        status != OK) {
        return status;
    }
    if (frame.type != FrameType::kReply || frame.size < ipc::kReplyPrefixSize || frame.fd.valid() ||
        mChannel.receiver().pending() != 0) {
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

}  // namespace

// Requests to the manager and their replies, one at a time.
class SocketServiceManager::Connection {
  public:
    explicit Connection(UniqueFd socket) : mChannel(std::move(socket), ipc::kMaxManagerReply) {}

    status_t request(FrameType type, const Parcel& payload, FrameType replyType, Parcel* reply,
                     UniqueFd* passed) {
        const auto guard = mChannel.lock();
        Frame frame;
        if (const status_t status =
                mChannel.exchange(type, {{payload.data(), payload.dataSize()}}, -1, &frame);
            status != OK) {
            return status;
        }
        if (frame.type != replyType || ipc::payloadParcel(frame, reply) != OK) {
            return mChannel.fail(BAD_MESSAGE);
        }
        *passed = std::move(frame.fd);
        return OK;
    }

    bool connected() { return mChannel.connected(); }

  private:
    Channel mChannel;
};

SocketServiceManager::SocketServiceManager(std::unique_ptr<Connection> connection)
    : mConnection(std::move(connection)) {}

SocketServiceManager::~SocketServiceManager() = default;

status_t SocketServiceManager::connect(const std::string& path, sp<SocketServiceManager>* manager) {
    UniqueFd socket;
    if (const int error = ipc::connectUnix(path, &socket); error != 0) {
        return error == EACCES || error == EPERM ? PERMISSION_DENIED : DEAD_OBJECT;
    }
    *manager = sp<SocketServiceManager>(
        new SocketServiceManager(std::make_unique<Connection>(std::move(socket))));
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
    // One connection per process, made again if the manager went away.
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
