// The service library: registration with the manager, and one event loop
// that takes the connections the manager hands over and answers each call.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_map>

#include "frame.h"
#include "ipc_limits.h"
#include "protocol.h"
#include "quorlin/service.h"
#include "unix_socket.h"

namespace quorlin {

using ipc::Frame;
using ipc::FrameReceiver;
using ipc::FrameSender;
using ipc::FrameType;
using ipc::UniqueFd;

status_t Service::onInterfaceQuery(Parcel* reply, const CallerIdentity& /*caller*/) {
    reply->writeString16(mDescriptor);
    return OK;
}

namespace {

// One caller's connection to one of this process's services.
struct ClientConnection {
    UniqueFd socket;
    sp<Service> service;
    CallerIdentity caller;
    FrameReceiver receiver{ipc::kMaxCallPayload};
    FrameSender sender;
    uint32_t interest = EPOLLIN;  // what the epoll set waits for on this socket
};

// The lowest descriptor number from which callers' connections are turned
// away. Descriptors are numbered from the lowest free one, so a connection
// that arrives at this number or above leaves too few free.
size_t descriptorCeiling() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return SIZE_MAX;
    }
    const size_t available = static_cast<size_t>(limit.rlim_cur);
    return available > ipc::kReservedServiceDescriptors
               ? available - ipc::kReservedServiceDescriptors
               : 0;
}

// Runs the handler and sizes up its answer.
status_t dispatchCall(ClientConnection& client, uint32_t code, uint32_t flags, const Parcel& data,
                      Parcel* reply) {
    status_t status = code == INTERFACE_QUERY_CODE
                          ? client.service->onInterfaceQuery(reply, client.caller)
                          : client.service->onTransaction(code, data, reply, flags, client.caller);
    if (status == OK && reply->hasObjects()) {
        status = INVALID_OPERATION;  // a binder cannot leave its process
    } else if (status == OK && reply->dataSize() > Parcel::kMaxDataSize) {
        status = PARCEL_TOO_LARGE;
    }
    return status;
}

}  // namespace

class ServiceHost::Impl {
  public:
    status_t connect(const std::string& path);
    status_t addService(const String16& name, const sp<Service>& service);
    status_t serve();
    void stop();

  private:
    // What serve() learns from one batch of manager frames.
    status_t onManagerReadable();
    status_t handleManagerFrame(Frame& frame, Parcel* statusReply);
    // Takes a connection the manager handed over; its descriptor, or -1.
    int acceptConnection(Frame& frame);
    void onClientEvent(int fd, uint32_t events);
    bool handleCall(ClientConnection& client, const Frame& frame);
    void watchClient(ClientConnection& client);
    void closeClient(int fd);

    UniqueFd mManager;
    FrameReceiver mManagerInput{ipc::kMaxManagerReply};
    UniqueFd mEpoll;
    UniqueFd mStopEvent;
    size_t mDescriptorCeiling = SIZE_MAX;
    std::map<String16, sp<Service>> mServices;
    std::unordered_map<int, std::unique_ptr<ClientConnection>> mClients;
};

status_t ServiceHost::Impl::connect(const std::string& path) {
    if (mManager.valid()) {
        return INVALID_OPERATION;
    }
    mEpoll.reset(epoll_create1(EPOLL_CLOEXEC));
    mStopEvent.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mEpoll.valid() || !mStopEvent.valid()) {
        return NO_MEMORY;
    }
    UniqueFd manager;
    if (const int error = ipc::connectUnix(path, &manager); error != 0) {
        return error == EACCES || error == EPERM ? PERMISSION_DENIED : DEAD_OBJECT;
    }
    epoll_event managerEvent{EPOLLIN, {.fd = manager.get()}};
    epoll_event stopEvent{EPOLLIN, {.fd = mStopEvent.get()}};
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, manager.get(), &managerEvent) != 0 ||
        epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, mStopEvent.get(), &stopEvent) != 0) {
        return NO_MEMORY;
    }
    mManager = std::move(manager);
    mDescriptorCeiling = descriptorCeiling();
    return OK;
}

status_t ServiceHost::Impl::addService(const String16& name, const sp<Service>& service) {
    if (!mManager.valid()) {
        return DEAD_OBJECT;
    }
    if (service == nullptr) {
        return BAD_VALUE;
    }
    if (mServices.count(name) != 0) {
        return ALREADY_EXISTS;
    }
    Parcel request;
    request.writeString16(name);
    if (ipc::sendFrameBlocking(mManager.get(), FrameType::kRegister,
                               {{request.data(), request.dataSize()}}) != OK) {
        mManager.reset();
        return DEAD_OBJECT;
    }
    // Connections for services registered earlier may arrive before the
    // answer; they are taken on the way and served once serve() runs.
    mServices.emplace(name, service);
    for (;;) {
        Frame frame;
        if (const status_t status =
                ipc::receiveFrameBlocking(mManager.get(), mManagerInput, &frame);
            status != OK) {
            mServices.erase(name);
            mManager.reset();
            return status;
        }
        Parcel reply;
        if (const status_t status = handleManagerFrame(frame, &reply); status != OK) {
            mServices.erase(name);
            mManager.reset();
            return status;
        }
        int32_t result;
        if (frame.type == FrameType::kStatusReply) {
            if (reply.readInt32(&result) != OK) {
                result = BAD_MESSAGE;
            }
            if (result != OK) {
                mServices.erase(name);
            }
            return result;
        }
    }
}

status_t ServiceHost::Impl::handleManagerFrame(Frame& frame, Parcel* statusReply) {
    switch (frame.type) {
        case FrameType::kIncoming:
            acceptConnection(frame);
            return OK;
        case FrameType::kStatusReply:
            return ipc::payloadParcel(frame, statusReply);
        default:
            return BAD_MESSAGE;
    }
}

int ServiceHost::Impl::acceptConnection(Frame& frame) {
    Parcel incoming;
    String16 name;
    int32_t uid;
    int32_t pid;
    if (!frame.fd.valid() || ipc::payloadParcel(frame, &incoming) != OK ||
        incoming.readString16(&name) != OK || incoming.readInt32(&uid) != OK ||
        incoming.readInt32(&pid) != OK) {
        return -1;
    }
    const auto service = mServices.find(name);
    // Past the limit the connection is closed, and its caller sees a dead
    // object, rather than let callers run this process out of descriptors.
    // The socket stays blocking for its other end; every read and write
    // here says MSG_DONTWAIT instead, which saves two calls per connection.
    if (service == mServices.end() || mClients.size() >= ipc::kMaxServiceConnections ||
        static_cast<size_t>(frame.fd.get()) >= mDescriptorCeiling) {
        return -1;
    }
    auto client = std::make_unique<ClientConnection>();
    client->socket = std::move(frame.fd);
    client->service = service->second;
    client->caller = {static_cast<uid_t>(uid), static_cast<pid_t>(pid)};
    const int fd = client->socket.get();
    epoll_event event{EPOLLIN, {.fd = fd}};
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        return -1;
    }
    mClients.emplace(fd, std::move(client));
    return fd;
}

status_t ServiceHost::Impl::onManagerReadable() {
    if (const status_t status = mManagerInput.receive(mManager.get()); status != OK) {
        return status == WOULD_BLOCK ? OK : status;
    }
    for (;;) {
        Frame frame;
        const status_t status = mManagerInput.next(&frame);
        if (status == NOT_ENOUGH_DATA) {
            return OK;
        }
        if (status != OK || frame.type != FrameType::kIncoming) {
            return BAD_MESSAGE;
        }
        // The caller is often quicker than this loop: its first call may be
        // waiting already, and is answered without another round of epoll.
        if (const int fd = acceptConnection(frame); fd >= 0) {
            onClientEvent(fd, EPOLLIN);
        }
    }
}

bool ServiceHost::Impl::handleCall(ClientConnection& client, const Frame& frame) {
    if (frame.type != FrameType::kTransaction || frame.size < ipc::kCallPrefixSize) {
        return false;
    }
    uint32_t prefix[2];
    std::memcpy(prefix, frame.payload, sizeof(prefix));
    Parcel data;
    Parcel reply;
    status_t status = ipc::takeParcel(client.receiver, frame, ipc::kCallPrefixSize, &data);
    if (status == OK) {
        status = dispatchCall(client, prefix[0], prefix[1], data, &reply);
    }
    const size_t replySize = status == OK ? reply.dataSize() : 0;
    client.sender.send(client.socket.get(), FrameType::kReply,
                       {{&status, sizeof(status)}, {reply.data(), replySize}});
    return !client.sender.broken();
}

// A client whose replies are not being read is not read either, so that it
// cannot make this process hold more than one reply for it.
void ServiceHost::Impl::watchClient(ClientConnection& client) {
    const uint32_t interest = client.sender.empty() ? EPOLLIN : EPOLLOUT;
    if (interest != client.interest) {
        client.interest = interest;
        epoll_event event{interest, {.fd = client.socket.get()}};
        epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, client.socket.get(), &event);
    }
}

void ServiceHost::Impl::closeClient(int fd) {
    epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    mClients.erase(fd);
}

void ServiceHost::Impl::onClientEvent(int fd, uint32_t events) {
    const auto found = mClients.find(fd);
    if (found == mClients.end()) {
        return;
    }
    ClientConnection& client = *found->second;
    if ((events & EPOLLOUT) != 0 && client.sender.flush(fd) == DEAD_OBJECT) {
        return closeClient(fd);
    }
    if (!client.sender.empty()) {
        return watchClient(client);  // still waiting for the caller to read
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        const status_t status = client.receiver.receive(fd);
        if (status != OK && status != WOULD_BLOCK) {
            return closeClient(fd);
        }
    }
    // Calls that arrived while a reply was held back are answered here too.
    while (client.sender.empty()) {
        Frame frame;
        const status_t status = client.receiver.next(&frame);
        if (status == NOT_ENOUGH_DATA) {
            break;
        }
        if (status != OK || !handleCall(client, frame)) {
            return closeClient(fd);
        }
    }
    watchClient(client);
}

status_t ServiceHost::Impl::serve() {
    if (!mManager.valid()) {
        return DEAD_OBJECT;
    }
    // Callers that connected before serving began may already be waiting.
    std::vector<int> waiting;
    for (const auto& [fd, client] : mClients) {
        waiting.push_back(fd);
    }
    for (const int fd : waiting) {
        onClientEvent(fd, EPOLLIN);
    }
    constexpr int kEventsPerWait = 64;
    epoll_event events[kEventsPerWait];
    for (;;) {
        const int count = epoll_wait(mEpoll.get(), events, kEventsPerWait, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return UNKNOWN_ERROR;
        }
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == mStopEvent.get()) {
                uint64_t value;
                [[maybe_unused]] const ssize_t ignored = read(fd, &value, sizeof(value));
                return OK;
            }
            if (fd == mManager.get()) {
                if (const status_t status = onManagerReadable(); status != OK) {
                    mManager.reset();
                    return status;
                }
                continue;
            }
            onClientEvent(fd, events[i].events);
        }
    }
}

void ServiceHost::Impl::stop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(mStopEvent.get(), &one, sizeof(one));
}

ServiceHost::ServiceHost() : mImpl(std::make_unique<Impl>()) {}
ServiceHost::~ServiceHost() = default;

status_t ServiceHost::connect() {
    return mImpl->connect(ipc::serviceManagerPath());
}
status_t ServiceHost::connect(const std::string& socketPath) {
    return mImpl->connect(socketPath);
}
status_t ServiceHost::addService(const String16& name, const sp<Service>& service) {
    return mImpl->addService(name, service);
}
status_t ServiceHost::serve() {
    return mImpl->serve();
}
void ServiceHost::stop() {
    mImpl->stop();
}

}  // namespace quorlin
