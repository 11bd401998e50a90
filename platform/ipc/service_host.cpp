// The service library: registration with the manager on the process's
// loop thread; the callers' connections it passes are served by the process's
// ObjectServer (object_server.h), as a group with the host's handler bound.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "connection.h"
#include "errors.h"
#include "event_loop.h"
#include "frame.h"
#include "ipc_limits.h"
#include "library_threads.h"
#include "notify.h"
#include "object_server.h"
#include "protocol.h"
#include "quorlin/service.h"
#include "unix_socket.h"

namespace quorlin {

using ipc::Frame;
using ipc::FrameType;
using ipc::UniqueFd;

status_t Service::onInterfaceQuery(Parcel* reply, const CallerIdentity& /*caller*/) {
    reply->writeString16(mDescriptor);
    return OK;
}

status_t Service::handle(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                         const CallerIdentity& caller) {
    if (code == INTERFACE_QUERY_CODE) {
        return onInterfaceQuery(reply, caller);
    }
    if (code == DESCRIBE_CODE) {
        const std::string_view description = interfaceDescription();
        return description.empty() ? UNKNOWN_TRANSACTION
                                   : reply->writeString8(std::string(description));
    }
    return onTransaction(code, data, reply, flags, caller);
}

status_t Service::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    const CallerIdentity self{getuid(), getpid()};
    Parcel answer;
    const status_t status = handle(code, data, &answer, flags, self);
    if ((flags & FLAG_ONEWAY) == 0 && status == OK) {
        *reply = std::move(answer);
    }
    return status;
}

namespace {

// The pause before connecting to the manager again grows from the first to
// the last: a restarted manager is found quickly, a missing one is not
// hammered.
constexpr std::chrono::milliseconds kFirstReconnectPause{20};
constexpr std::chrono::milliseconds kLastReconnectPause{500};

// One line on stderr, written whole from any thread.
void logLine(const std::string& text) {
    const std::string line = "quorlin service: " + text + "\n";
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

class ServiceHost::Impl {
  public:
    Impl();
    ~Impl();

    void setMaxThreads(size_t threads) { mServer.setMaxThreads(*mCallers, threads); }
    status_t connect(const std::string& path);
    status_t addService(const String16& name, const sp<Service>& service);
    status_t serve();
    void stop();

  private:
    struct Registration {
        String16 name;
        std::promise<status_t>* answer;  // null for a name registered again
    };

    // The manager's side, on the loop thread.
    status_t openManager(const std::string& path, UniqueFd* socket, ipc::ConnectWait wait);
    status_t attachManager(UniqueFd socket);
    void onManagerEvent(uint32_t events);
    void handleManagerFrame(Frame& frame);
    void answerRegistration(const Frame& frame);
    void sendRegister(const String16& name, std::promise<status_t>* answer);
    void managerLost();
    void reconnect();
    // Sends `name`'s registration again after a pause that grows each time
    // the manager refuses it.
    void registerLater(const String16& name, status_t refusal);
    bool stopped();
    void acceptCaller(Frame& frame);
    void acceptCallers(Frame& frame);
    void acceptSharedCaller(Frame& frame);

    // Runs `work` on the loop thread and waits for what it returns.
    status_t onLoop(std::function<status_t()> work);
    // `work`, made to run on the loop thread later, unless the host has
    // left the loop by then.
    std::function<void()> whileOnLoop(std::function<void()> work) {
        return [alive = std::weak_ptr(mOnLoop), work = std::move(work)] {
            if (!alive.expired()) {
                work();
            }
        };
    }
    // Takes the host off the loop: its manager's connection closed, and
    // the timers it set left to find it gone.
    void leaveLoop();

    std::string mPath;
    ipc::EventLoop* mLoop = nullptr;  // the process's
    // Held while the host is on the loop; let go of on the loop thread.
    std::shared_ptr<char> mOnLoop = std::make_shared<char>();
    std::unique_ptr<ipc::Connection> mManager;
    std::chrono::milliseconds mReconnectPause = kFirstReconnectPause;
    struct Hosted {
        sp<Service> service;
        ipc::HomeCookie cookie;  // named in its registration
    };
    std::map<String16, Hosted> mServices;     // the loop thread's
    std::deque<Registration> mRegistrations;  // sent, in order, not yet answered
    // Names the manager refused again, with the pause before the next try.
    std::map<String16, std::chrono::milliseconds> mRefusedNames;
    uint64_t mManagerGeneration = 0;  // counts connections to the manager

    std::mutex mStopLock;
    std::condition_variable mStoppedCondition;
    bool mStopped = false;
    bool mConnected = false;

    // The process's pool serves the callers, as it serves the objects the
    // process hands out, under the host's own handler bound.
    ipc::ObjectServer& mServer = ipc::processObjectServer();
    const ipc::ObjectServer::GroupRef mCallers = mServer.addGroup();
};

ServiceHost::Impl::Impl() = default;

ServiceHost::Impl::~Impl() {
    stop();
    leaveLoop();
    // After the loop thread, stopped by then, passed the last of them.
    mServer.endGroup(mCallers);
}

status_t ServiceHost::Impl::openManager(const std::string& path, UniqueFd* socket,
                                        ipc::ConnectWait wait) {
    UniqueFd manager;
    uid_t managerUid = 0;
    if (const status_t status = ipc::connectToManager(path, &manager, &managerUid, wait);
        status != OK) {
        return status;
    }
    if (const status_t status = ipc::setNonBlocking(manager.get()); status != OK) {
        return status;
    }
    *socket = std::move(manager);
    return OK;
}

status_t ServiceHost::Impl::attachManager(UniqueFd socket) {
    auto manager = std::make_unique<ipc::Connection>(std::move(socket), ipc::kMaxManagerReply);
    if (const status_t status =
            manager->attach(mLoop, [this](uint32_t events) { onManagerEvent(events); });
        status != OK) {
        return status;
    }
    mManager = std::move(manager);
    ++mManagerGeneration;
    return OK;
}

status_t ServiceHost::Impl::connect(const std::string& path) {
    if (mConnected) {
        return INVALID_OPERATION;
    }
    if (mServer.status() != OK) {
        return mServer.status();
    }
    UniqueFd socket;
    if (const status_t status = openManager(path, &socket, ipc::ConnectWait::kWait); status != OK) {
        return status;
    }
    if (const status_t status = ipc::processEventLoop(&mLoop); status != OK) {
        return status;
    }
    mPath = path;
    if (const status_t status = onLoop([&] { return attachManager(std::move(socket)); });
        status != OK) {
        return status;
    }
    mConnected = true;
    return OK;
}

status_t ServiceHost::Impl::onLoop(std::function<status_t()> work) {
    std::promise<status_t> done;
    std::future<status_t> result = done.get_future();
    mLoop->post([&] { done.set_value(work()); });
    return result.get();
}

void ServiceHost::Impl::leaveLoop() {
    if (mLoop == nullptr) {
        return;
    }
    onLoop([this] {
        mManager.reset();
        mOnLoop.reset();
        return OK;
    });
}

status_t ServiceHost::Impl::addService(const String16& name, const sp<Service>& service) {
    if (!mConnected) {
        return DEAD_OBJECT;
    }
    if (service == nullptr) {
        return BAD_VALUE;
    }
    std::promise<status_t> answer;
    std::future<status_t> result = answer.get_future();
    mLoop->post([this, name, service, &answer] {
        if (mServices.count(name) != 0) {
            return answer.set_value(ALREADY_EXISTS);
        }
        if (mManager == nullptr) {
            return answer.set_value(DEAD_OBJECT);
        }
        // Connections for this name may arrive before the answer.
        mServices.try_emplace(name, Hosted{service, ipc::HomeCookie(service.get())});
        sendRegister(name, &answer);
    });
    return result.get();
}

void ServiceHost::Impl::sendRegister(const String16& name, std::promise<status_t>* answer) {
    Parcel request;
    request.writeString16(name);
    // The manager names the connections it makes to this service with the
    // object's cookie: a caller's references to it are then one, whether
    // looked up or handed over.
    if (const auto hosted = mServices.find(name);
        hosted != mServices.end() && hosted->second.cookie.value() != 0) {
        request.writeInt64(static_cast<int64_t>(hosted->second.cookie.value()));
    }
    mRegistrations.push_back({name, answer});
    if (!mManager->send(FrameType::kRegister, {{request.data(), request.dataSize()}})) {
        managerLost();
    }
}

void ServiceHost::Impl::onManagerEvent(uint32_t events) {
    if ((events & EPOLLOUT) != 0 && mManager->flush() != OK && mManager->output().broken()) {
        return managerLost();
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        if (const status_t status = mManager->receive(); status != OK && status != WOULD_BLOCK) {
            return managerLost();
        }
    }
    while (mManager != nullptr) {
        Frame frame;
        const status_t status = mManager->next(&frame);
        if (status == NOT_ENOUGH_DATA) {
            break;
        }
        if (status != OK) {
            return managerLost();
        }
        handleManagerFrame(frame);
    }
}

void ServiceHost::Impl::handleManagerFrame(Frame& frame) {
    switch (frame.type) {
        case FrameType::kIncoming:
            return acceptCaller(frame);
        case FrameType::kIncomingBatch:
            return acceptCallers(frame);
        case FrameType::kIncomingShared:
            return acceptSharedCaller(frame);
        case FrameType::kStatusReply:
            return answerRegistration(frame);
        default:
            return managerLost();
    }
}

void ServiceHost::Impl::answerRegistration(const Frame& frame) {
    Parcel reply;
    int32_t status = BAD_MESSAGE;
    if (mRegistrations.empty() || !frame.fds.empty() || ipc::payloadParcel(frame, &reply) != OK ||
        reply.readInt32(&status) != OK) {
        return managerLost();
    }
    const Registration registration = mRegistrations.front();
    mRegistrations.pop_front();
    if (registration.answer != nullptr) {
        if (status != OK) {
            mServices.erase(registration.name);
        }
        registration.answer->set_value(status);
    } else if (status != OK) {
        registerLater(registration.name, status);
    } else if (mRefusedNames.erase(registration.name) != 0) {
        std::string name;
        appendEscaped(name, registration.name.view());
        logLine("registered \"" + name + "\" again");
    }
}

void ServiceHost::Impl::registerLater(const String16& name, status_t refusal) {
    // Someone else took the name while the manager was away, or a manager
    // that has just started keeps it for root: it may be free again soon
    // (its holder gone, root's own service back). Callers who hold
    // connections to it are served meanwhile.
    const auto [refused, first] = mRefusedNames.try_emplace(name, kFirstReconnectPause);
    if (first) {
        std::string escaped;
        appendEscaped(escaped, name.view());
        logLine("could not register \"" + escaped + "\" again: " + statusName(refusal) +
                "; trying until it is free");
    } else {
        refused->second = std::min(refused->second * 2, kLastReconnectPause);
    }
    const uint64_t generation = mManagerGeneration;
    mLoop->after(refused->second, whileOnLoop([this, name, generation] {
                     // A new connection to the manager registers every name by itself.
                     if (generation != mManagerGeneration || mManager == nullptr || stopped() ||
                         mServices.count(name) == 0) {
                         return;
                     }
                     sendRegister(name, nullptr);
                 }));
}

bool ServiceHost::Impl::stopped() {
    std::lock_guard guard(mStopLock);
    return mStopped;
}

void ServiceHost::Impl::managerLost() {
    if (mManager == nullptr) {
        return;
    }
    mManager.reset();
    for (Registration& registration : mRegistrations) {
        if (registration.answer != nullptr) {
            mServices.erase(registration.name);
            registration.answer->set_value(DEAD_OBJECT);
        }
    }
    mRegistrations.clear();
    mRefusedNames.clear();
    mReconnectPause = kFirstReconnectPause;
    mLoop->after(mReconnectPause, whileOnLoop([this] { reconnect(); }));
}

void ServiceHost::Impl::reconnect() {
    // The loop thread never waits on a manager whose backlog is full: a
    // connect that would wait is tried again after the pause, and the loop
    // goes on meanwhile (registrations asked for are answered at once).
    UniqueFd socket;
    if (openManager(mPath, &socket, ipc::ConnectWait::kNoWait) != OK ||
        attachManager(std::move(socket)) != OK) {
        mReconnectPause = std::min(mReconnectPause * 2, kLastReconnectPause);
        mLoop->after(mReconnectPause, whileOnLoop([this] { reconnect(); }));
        return;
    }
    for (const auto& [name, service] : mServices) {
        sendRegister(name, nullptr);
        if (mManager == nullptr) {
            return;
        }
    }
}

void ServiceHost::Impl::acceptCaller(Frame& frame) {
    Parcel incoming;
    String16 name;
    int32_t uid;
    int32_t pid;
    if (frame.fds.size() != 1 || frame.descriptorsLost ||
        ipc::payloadParcel(frame, &incoming) != OK || incoming.readString16(&name) != OK ||
        incoming.readInt32(&uid) != OK || incoming.readInt32(&pid) != OK) {
        return;  // the caller finds its connection closed
    }
    const auto service = mServices.find(name);
    if (service == mServices.end()) {
        return;
    }
    // Turned away past a limit: the caller finds its connection closed.
    mServer.serve(std::move(frame.fds[0]), service->second.service,
                  {static_cast<uid_t>(uid), static_cast<pid_t>(pid)}, mCallers);
}

void ServiceHost::Impl::acceptCallers(Frame& frame) {
    Parcel incoming;
    int32_t uid;
    int32_t pid;
    if (frame.descriptorsLost || ipc::payloadParcel(frame, &incoming) != OK ||
        incoming.readInt32(&uid) != OK || incoming.readInt32(&pid) != OK) {
        return;  // the callers find their connections closed
    }
    for (UniqueFd& fd : frame.fds) {
        String16 name;
        if (incoming.readString16(&name) != OK) {
            return;
        }
        if (const auto service = mServices.find(name); service != mServices.end()) {
            mServer.serve(std::move(fd), service->second.service,
                          {static_cast<uid_t>(uid), static_cast<pid_t>(pid)}, mCallers);
        }
    }
}

// One connection for several of this host's names: the k-th name is the
// object numbered k on it. A name no longer served keeps its number, and a
// call to it is refused, as one to any number never handed out.
void ServiceHost::Impl::acceptSharedCaller(Frame& frame) {
    Parcel incoming;
    int32_t uid;
    int32_t pid;
    if (frame.fds.size() != 1 || frame.descriptorsLost ||
        ipc::payloadParcel(frame, &incoming) != OK || incoming.readInt32(&uid) != OK ||
        incoming.readInt32(&pid) != OK) {
        return;  // the caller finds its connection closed
    }
    std::vector<sp<IBinder>> objects;
    while (!incoming.atEnd() && objects.size() < ipc::kMaxBatchLookups) {
        String16 name;
        if (incoming.readString16(&name) != OK) {
            return;
        }
        const auto service = mServices.find(name);
        objects.push_back(service != mServices.end() ? service->second.service : nullptr);
    }
    if (!incoming.atEnd() || objects.empty()) {
        return;
    }
    mServer.serveNamed(std::move(frame.fds[0]), objects,
                       {static_cast<uid_t>(uid), static_cast<pid_t>(pid)}, mCallers);
}

status_t ServiceHost::Impl::serve() {
    if (!mConnected) {
        return DEAD_OBJECT;
    }
    ipc::notifyReady();
    std::unique_lock guard(mStopLock);
    mStoppedCondition.wait(guard, [this] { return mStopped; });
    return OK;
}

void ServiceHost::Impl::stop() {
    std::lock_guard guard(mStopLock);
    mStopped = true;
    mStoppedCondition.notify_all();
}

ServiceHost::ServiceHost() : mImpl(std::make_unique<Impl>()) {}
ServiceHost::~ServiceHost() = default;

void ServiceHost::setMaxThreads(size_t threads) {
    mImpl->setMaxThreads(threads);
}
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
