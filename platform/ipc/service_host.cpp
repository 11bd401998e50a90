// The service library: registration with the manager on a thread of its
// own, and a pool of threads that serves callers' connections.
//
// Callers' sockets sit in one epoll set with EPOLLONESHOT: the pool thread
// that is woken for a socket owns it until it arms it again, so one caller's
// calls run in order on one thread at a time while other callers run on
// other threads, and no call is handed from thread to thread on its way.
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
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "connection.h"
#include "errors.h"
#include "event_loop.h"
#include "frame.h"
#include "ipc_limits.h"
#include "notify.h"
#include "protocol.h"
#include "quorlin/service.h"
#include "unix_socket.h"
#include "user_accounts.h"

namespace quorlin {

using ipc::Frame;
using ipc::FrameType;
using ipc::UniqueFd;

status_t Service::onInterfaceQuery(Parcel* reply, const CallerIdentity& /*caller*/) {
    reply->writeString16(mDescriptor);
    return OK;
}

status_t Service::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    const CallerIdentity self{getuid(), getpid()};
    Parcel answer;
    const status_t status = code == INTERFACE_QUERY_CODE
                                ? onInterfaceQuery(&answer, self)
                                : onTransaction(code, data, &answer, flags, self);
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

// One line on stderr, written whole from any thread.
void logLine(const std::string& text) {
    const std::string line = "quorlin service: " + text + "\n";
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
}

// One caller's connection to one of this process's services.
struct Caller {
    UniqueFd socket;
    sp<Service> service;
    CallerIdentity lookedUpBy;  // who the manager passed it for
    ipc::FrameReceiver receiver{ipc::kMaxCallPayload};
    ipc::FrameSender sender;
    // A call taken off the stream that waits for a free handler thread; its
    // payload stays valid as nothing reads this connection meanwhile.
    Frame waiting;
    bool hasWaiting = false;
};

status_t runHandler(Caller& caller, uint32_t code, uint32_t flags, const Parcel& data,
                    const CallerIdentity& identity, Parcel* reply) {
    try {
        status_t status = code == INTERFACE_QUERY_CODE
                              ? caller.service->onInterfaceQuery(reply, identity)
                              : caller.service->onTransaction(code, data, reply, flags, identity);
        if (status == OK && reply->hasObjects()) {
            status = INVALID_OPERATION;  // a binder cannot leave its process
        } else if (status == OK && reply->dataSize() > Parcel::kMaxDataSize) {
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

class ServiceHost::Impl {
  public:
    Impl();
    ~Impl();

    void setMaxThreads(size_t threads) { mMaxThreads = std::max<size_t>(threads, 1); }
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
    status_t openManager(const std::string& path, UniqueFd* socket);
    status_t attachManager(UniqueFd socket);
    void onManagerEvent(uint32_t events);
    void handleManagerFrame(Frame& frame);
    void answerRegistration(const Frame& frame);
    void sendRegister(const String16& name, std::promise<status_t>* answer);
    void managerLost();
    void reconnect();
    void acceptCaller(Frame& frame);

    // The callers' side, on the pool threads.
    void workerLoop();
    void serveCaller(Caller* caller, uint32_t events);
    void serveFrames(Caller* caller);
    void answerCall(Caller& caller, Frame& frame);
    void arm(Caller* caller, uint32_t events);
    void closeCaller(Caller* caller);
    bool takeHandlerSlot();
    void giveHandlerSlot();
    Caller* takeWaitingCaller();
    void keepOneThreadWaiting();
    void stopThreads();

    std::string mPath;
    ipc::EventLoop mLoop;
    std::thread mLoopThread;
    std::unique_ptr<ipc::Connection> mManager;
    std::chrono::milliseconds mReconnectPause = kFirstReconnectPause;
    std::map<String16, sp<Service>> mServices;  // the loop thread's
    std::deque<Registration> mRegistrations;    // sent, in order, not yet answered
    size_t mDescriptorCeiling = SIZE_MAX;

    UniqueFd mCallerEpoll;
    UniqueFd mStopEvent;  // readable once the pool is to end: wakes every thread
    std::mutex mPoolLock;
    std::condition_variable mStoppedCondition;
    std::vector<std::thread> mThreads;
    size_t mMaxThreads = kDefaultMaxServiceThreads;
    size_t mWaitingThreads = 0;
    size_t mRunningHandlers = 0;
    std::deque<Caller*> mSlotQueue;
    bool mStopping = false;
    bool mStopped = false;
    bool mConnected = false;

    std::mutex mCallersLock;
    std::set<Caller*> mCallers;
    ipc::UserAccounts mCallerAccounts{
        ipc::Quotas{ipc::kMaxServiceConnectionsPerUser, SIZE_MAX, SIZE_MAX, SIZE_MAX}};
    std::map<Caller*, uid_t> mCallerUids;
};

ServiceHost::Impl::Impl()
    : mCallerEpoll(epoll_create1(EPOLL_CLOEXEC)), mStopEvent(eventfd(0, EFD_CLOEXEC)) {
    mCallerAccounts.exempt(0);
    mCallerAccounts.exempt(geteuid());
}

ServiceHost::Impl::~Impl() {
    stop();
    stopThreads();
    for (Caller* caller : mCallers) {
        delete caller;
    }
    mCallers.clear();
    for (const auto& [caller, uid] : mCallerUids) {
        mCallerAccounts.release(uid, ipc::Usage{.connections = 1});
    }
}

status_t ServiceHost::Impl::openManager(const std::string& path, UniqueFd* socket) {
    UniqueFd manager;
    if (const int error = ipc::connectUnix(path, &manager); error != 0) {
        return error == EACCES || error == EPERM ? PERMISSION_DENIED : DEAD_OBJECT;
    }
    uid_t actual = 0;
    if (const status_t status = ipc::checkManagerCredentials(manager.get(), &actual);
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
            manager->attach(&mLoop, [this](uint32_t events) { onManagerEvent(events); });
        status != OK) {
        return status;
    }
    mManager = std::move(manager);
    return OK;
}

status_t ServiceHost::Impl::connect(const std::string& path) {
    if (mConnected) {
        return INVALID_OPERATION;
    }
    if (mLoop.status() != OK || !mCallerEpoll.valid() || !mStopEvent.valid()) {
        return mLoop.status() != OK ? mLoop.status() : LIMIT_EXCEEDED;
    }
    UniqueFd socket;
    if (const status_t status = openManager(path, &socket); status != OK) {
        return status;
    }
    if (const status_t status = attachManager(std::move(socket)); status != OK) {
        return status;
    }
    epoll_event stopEvent{EPOLLIN, {.ptr = nullptr}};
    if (epoll_ctl(mCallerEpoll.get(), EPOLL_CTL_ADD, mStopEvent.get(), &stopEvent) != 0) {
        return ipc::lastErrorStatus();
    }
    mPath = path;
    mDescriptorCeiling = descriptorCeiling();
    mConnected = true;
    mLoopThread = std::thread([this] { mLoop.run(); });
    std::lock_guard guard(mPoolLock);
    mThreads.emplace_back([this] { workerLoop(); });
    return OK;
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
    mLoop.post([this, name, service, &answer] {
        if (mServices.count(name) != 0) {
            return answer.set_value(ALREADY_EXISTS);
        }
        if (mManager == nullptr) {
            return answer.set_value(DEAD_OBJECT);
        }
        // Connections for this name may arrive before the answer.
        mServices.emplace(name, service);
        sendRegister(name, &answer);
    });
    return result.get();
}

void ServiceHost::Impl::sendRegister(const String16& name, std::promise<status_t>* answer) {
    Parcel request;
    request.writeString16(name);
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
        // Someone else took the name while the manager was away; callers
        // who hold connections to it are still served.
        std::string name;
        appendEscaped(name, registration.name.view());
        logLine("could not register \"" + name + "\" again: " + statusName(status));
    }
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
    mReconnectPause = kFirstReconnectPause;
    mLoop.after(mReconnectPause, [this] { reconnect(); });
}

void ServiceHost::Impl::reconnect() {
    UniqueFd socket;
    if (openManager(mPath, &socket) != OK || attachManager(std::move(socket)) != OK) {
        mReconnectPause = std::min(mReconnectPause * 2, kLastReconnectPause);
        mLoop.after(mReconnectPause, [this] { reconnect(); });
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
    // Past a limit the connection is closed, and its caller sees a dead
    // object, rather than let callers run this process out of descriptors.
    if (service == mServices.end() ||
        static_cast<size_t>(frame.fds[0].get()) >= mDescriptorCeiling) {
        return;
    }
    auto caller = std::make_unique<Caller>();
    caller->socket = std::move(frame.fds[0]);
    caller->service = service->second;
    caller->lookedUpBy = {static_cast<uid_t>(uid), static_cast<pid_t>(pid)};
    caller->receiver.passCredentials();
    caller->receiver.refuseDescriptors();
    {
        std::lock_guard guard(mCallersLock);
        if (mCallers.size() >= ipc::kMaxServiceConnections ||
            !mCallerAccounts.allows(caller->lookedUpBy.uid, ipc::Usage{.connections = 1})) {
            return;
        }
        mCallerAccounts.charge(caller->lookedUpBy.uid, ipc::Usage{.connections = 1});
        mCallerUids[caller.get()] = caller->lookedUpBy.uid;
        mCallers.insert(caller.get());
    }
    Caller* raw = caller.release();
    epoll_event event{EPOLLIN | EPOLLONESHOT, {.ptr = raw}};
    if (epoll_ctl(mCallerEpoll.get(), EPOLL_CTL_ADD, raw->socket.get(), &event) != 0) {
        closeCaller(raw);
    }
}

void ServiceHost::Impl::workerLoop() {
    for (;;) {
        epoll_event event{};
        {
            std::lock_guard guard(mPoolLock);
            ++mWaitingThreads;
        }
        const int count = epoll_wait(mCallerEpoll.get(), &event, 1, -1);
        {
            std::lock_guard guard(mPoolLock);
            --mWaitingThreads;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 || event.data.ptr == nullptr) {
            return;  // stopping
        }
        serveCaller(static_cast<Caller*>(event.data.ptr), event.events);
        // Callers that waited for a handler thread are served by the one
        // that freed it.
        while (Caller* waiting = takeWaitingCaller()) {
            serveFrames(waiting);
        }
    }
}

void ServiceHost::Impl::serveCaller(Caller* caller, uint32_t events) {
    const int fd = caller->socket.get();
    if ((events & EPOLLOUT) != 0) {
        if (caller->sender.flush(fd) != OK) {
            return caller->sender.broken() ? closeCaller(caller) : arm(caller, EPOLLOUT);
        }
    } else if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        const status_t status = caller->receiver.receive(fd);
        if (status != OK && status != WOULD_BLOCK) {
            return closeCaller(caller);  // gone, or sent descriptors with no frame
        }
    }
    serveFrames(caller);
}

void ServiceHost::Impl::serveFrames(Caller* caller) {
    for (;;) {
        Frame frame;
        if (caller->hasWaiting) {
            frame = std::move(caller->waiting);
            caller->hasWaiting = false;
        } else {
            const status_t status = caller->receiver.next(&frame);
            if (status == NOT_ENOUGH_DATA) {
                return arm(caller, EPOLLIN);
            }
            if (status != OK) {
                return closeCaller(caller);
            }
        }
        if (frame.type != FrameType::kTransaction || frame.size < ipc::kCallPrefixSize ||
            !frame.fds.empty() || frame.descriptorsLost) {
            return closeCaller(caller);
        }
        uint32_t code;
        std::memcpy(&code, frame.payload, sizeof(code));
        const bool query = code == INTERFACE_QUERY_CODE;
        if (!query && !takeHandlerSlot()) {
            std::lock_guard guard(mPoolLock);
            caller->waiting = std::move(frame);
            caller->hasWaiting = true;
            mSlotQueue.push_back(caller);
            return;
        }
        answerCall(*caller, frame);
        if (!query) {
            giveHandlerSlot();
        }
        if (caller->sender.broken()) {
            return closeCaller(caller);
        }
        // A caller that does not read its replies is not read either.
        if (!caller->sender.empty()) {
            return arm(caller, EPOLLOUT);
        }
    }
}

void ServiceHost::Impl::answerCall(Caller& caller, Frame& frame) {
    uint32_t prefix[2];
    std::memcpy(prefix, frame.payload, sizeof(prefix));
    const uint32_t code = prefix[0];
    const uint32_t flags = prefix[1];
    const CallerIdentity identity =
        frame.hasSender ? CallerIdentity{frame.sender.uid, frame.sender.pid} : caller.lookedUpBy;
    Parcel data;
    Parcel reply;
    status_t status = ipc::takeParcel(caller.receiver, frame, ipc::kCallPrefixSize, &data);
    if (status == OK) {
        status = runHandler(caller, code, flags, data, identity, &reply);
    }
    if ((flags & FLAG_ONEWAY) != 0) {
        return;
    }
    const size_t replySize = status == OK ? reply.dataSize() : 0;
    caller.sender.send(caller.socket.get(), FrameType::kReply,
                       {{&status, sizeof(status)}, {reply.data(), replySize}});
}

void ServiceHost::Impl::arm(Caller* caller, uint32_t events) {
    epoll_event event{events | EPOLLONESHOT, {.ptr = caller}};
    if (epoll_ctl(mCallerEpoll.get(), EPOLL_CTL_MOD, caller->socket.get(), &event) != 0) {
        closeCaller(caller);
    }
}

void ServiceHost::Impl::closeCaller(Caller* caller) {
    epoll_ctl(mCallerEpoll.get(), EPOLL_CTL_DEL, caller->socket.get(), nullptr);
    {
        std::lock_guard guard(mCallersLock);
        mCallers.erase(caller);
        const auto uid = mCallerUids.find(caller);
        if (uid != mCallerUids.end()) {
            mCallerAccounts.release(uid->second, ipc::Usage{.connections = 1});
            mCallerUids.erase(uid);
        }
    }
    delete caller;
}

bool ServiceHost::Impl::takeHandlerSlot() {
    {
        std::lock_guard guard(mPoolLock);
        if (mRunningHandlers >= mMaxThreads) {
            return false;
        }
        ++mRunningHandlers;
    }
    keepOneThreadWaiting();
    return true;
}

void ServiceHost::Impl::giveHandlerSlot() {
    std::lock_guard guard(mPoolLock);
    --mRunningHandlers;
}

Caller* ServiceHost::Impl::takeWaitingCaller() {
    std::lock_guard guard(mPoolLock);
    if (mSlotQueue.empty() || mRunningHandlers >= mMaxThreads || mStopping) {
        return nullptr;
    }
    Caller* caller = mSlotQueue.front();
    mSlotQueue.pop_front();
    return caller;
}

// A thread that starts a handler leaves another in epoll_wait, so that the
// interface query and other callers are never held up by a busy handler.
void ServiceHost::Impl::keepOneThreadWaiting() {
    std::lock_guard guard(mPoolLock);
    if (mWaitingThreads == 0 && !mStopping && mThreads.size() < mMaxThreads + 1) {
        mThreads.emplace_back([this] { workerLoop(); });
    }
}

status_t ServiceHost::Impl::serve() {
    if (!mConnected) {
        return DEAD_OBJECT;
    }
    ipc::notifyReady();
    std::unique_lock guard(mPoolLock);
    mStoppedCondition.wait(guard, [this] { return mStopped; });
    return OK;
}

void ServiceHost::Impl::stop() {
    std::lock_guard guard(mPoolLock);
    mStopped = true;
    mStoppedCondition.notify_all();
}

void ServiceHost::Impl::stopThreads() {
    if (mLoopThread.joinable()) {
        mLoop.stop();
        mLoopThread.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(mPoolLock);
        mStopping = true;
        threads.swap(mThreads);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(mStopEvent.get(), &one, sizeof(one));
    for (std::thread& thread : threads) {
        thread.join();
    }
    mManager.reset();
    // Callers parked for a handler thread are among mCallers, freed by the
    // destructor.
    mSlotQueue.clear();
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
