// The service library and the client side together, against a manager on a
// thread: calls, identities, statuses, limits and the end of serving.
#include "quorlin/service.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <system_error>

#include <thread>

#include "frame.h"
#include "ipc_limits.h"
#include "manager_thread.h"
#include "object_server.h"
#include "quorlin/ipc.h"
#include "remote_binder.h"
#include "unix_socket.h"

namespace quorlin {
namespace {

using testing::ManagerThread;

class RecordingService : public Service {
  public:
    RecordingService() : Service(String16("test.IRecording")) {}

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                           const CallerIdentity& caller) override {
        {
            std::lock_guard guard(lock);
            mLastCaller = caller;
            mLastFlags = flags;
        }
        ++calls;
        if (code == 5) {  // busy until told
            std::unique_lock guard(lock);
            released.wait(guard, [this] { return release; });
            reply->writeInt32(5);
            return OK;
        }
        if (code == 10) {  // busy until told, counted while inside
            std::unique_lock guard(lock);
            ++inside;
            arrived.notify_all();
            released.wait(guard, [this] { return release; });
            --inside;
            return OK;
        }
        if (code == 6) {
            reply->writeInt32(caller.pid);
            return OK;
        }
        if (code == 9) {
            throw std::runtime_error("a handler's bug");
        }
        if (code == 1) {
            return PERMISSION_DENIED;
        }
        if (code == 2) {
            reply->writeString16(std::u16string(Parcel::kMaxDataSize / 2, u'r'));
            return OK;
        }
        if (code == 4) {  // more than a socket holds at once
            reply->writeString16(std::u16string(300'000, u'b'));
            return OK;
        }
        reply->writeInt32(static_cast<int32_t>(data.dataSize()));
        return OK;
    }

    CallerIdentity lastCaller() {
        std::lock_guard guard(lock);
        return mLastCaller;
    }
    uint32_t lastFlags() {
        std::lock_guard guard(lock);
        return mLastFlags;
    }
    void releaseBusy() {
        std::lock_guard guard(lock);
        release = true;
        released.notify_all();
    }

    // Whether `count` handlers of code 10 are inside at once, waiting up to
    // 30 s for them (a bound only so that a failure does not hang).
    bool handlersInside(int count) {
        std::unique_lock guard(lock);
        return arrived.wait_for(guard, std::chrono::seconds(30), [&] { return inside >= count; });
    }

    std::atomic<int> calls{0};

  private:
    std::condition_variable arrived;
    int inside = 0;
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    CallerIdentity mLastCaller;
    uint32_t mLastFlags = 0;
};

// A service that describes itself, as a generated one does.
class DescribedService : public RecordingService {
  public:
    std::string_view interfaceDescription() const override {
        return "interface test.IRecording\n  7 size() -> (i32 size)\n";
    }
};

// A host that serves on its own thread until the test ends.
class ServedHost {
  public:
    ServedHost(const std::string& path,
               std::initializer_list<std::pair<const char*, sp<Service>>> services) {
        EXPECT_EQ(host.connect(path), OK);
        for (const auto& [name, service] : services) {
            EXPECT_EQ(host.addService(String16(name), service), OK);
        }
        thread = std::thread([this] { result.set_value(host.serve()); });
    }
    ~ServedHost() {
        host.stop();
        thread.join();
    }
    ServiceHost host;
    std::promise<status_t> result;
    std::thread thread;
};

sp<SocketServiceManager> connectTo(const ManagerThread& manager) {
    sp<SocketServiceManager> client;
    EXPECT_EQ(SocketServiceManager::connect(manager.path(), &client), OK);
    return client;
}

TEST(ServiceHost, ACallReachesTheHandlerWithTheCallersIdentity) {
    ManagerThread manager;
    const sp<RecordingService> service = sp<RecordingService>::make();
    ServedHost served(manager.path(), {{"alpha", service}});
    const sp<IBinder> binder = connectTo(manager)->findService(String16("alpha"));
    ASSERT_NE(binder, nullptr);

    Parcel data, reply;
    data.writeInt32(5);
    ASSERT_EQ(binder->sendTransaction(7, data, &reply, 0x10), OK);
    EXPECT_EQ(reply.readInt32(), 8);
    EXPECT_EQ(service->lastCaller().uid, getuid());
    EXPECT_EQ(service->lastCaller().pid, getpid());
    EXPECT_EQ(service->lastFlags(), 0x10u);

    Parcel query, name;
    ASSERT_EQ(binder->sendTransaction(INTERFACE_QUERY_CODE, query, &name, 0), OK);
    EXPECT_EQ(name.readString16(), String16("test.IRecording"));
    EXPECT_EQ(service->calls, 1) << "the library answers the query itself";

    // The library answers the description too: none for a service written
    // by hand, its text for one that has it, away or at home alike.
    Parcel described;
    EXPECT_EQ(binder->sendTransaction(DESCRIBE_CODE, query, &described, 0), UNKNOWN_TRANSACTION);
    const sp<DescribedService> describing = sp<DescribedService>::make();
    ASSERT_EQ(served.host.addService(String16("beta"), describing), OK);
    const sp<IBinder> beta = connectTo(manager)->findService(String16("beta"));
    ASSERT_NE(beta, nullptr);
    for (const sp<IBinder>& target : {beta, sp<IBinder>(describing)}) {
        std::string text;
        ASSERT_EQ(target->sendTransaction(DESCRIBE_CODE, query, &described, 0), OK);
        ASSERT_EQ(described.readString8(&text), OK);
        EXPECT_EQ(text, describing->interfaceDescription());
    }
    EXPECT_EQ(service->calls + describing->calls, 1) << "no handler sees the description";

    // The listing marks its one query as the connection's last call: the
    // service answers, then closes the connection itself, and the handler
    // never sees the platform's own flag.
    ASSERT_EQ(binder->sendTransaction(7, data, &reply, 0x10 | ipc::kFlagLastCall), OK);
    EXPECT_EQ(service->lastFlags(), 0x10u);
    EXPECT_EQ(binder->sendTransaction(7, data, &reply, 0), DEAD_OBJECT);
}

// The kernel tells who wrote each call: a connection handed to another
// process reports that process, not the one that looked the service up.
TEST(ServiceHost, ACallReportsTheProcessThatSentIt) {
    ManagerThread manager;
    ServedHost served(manager.path(), {{"alpha", sp<RecordingService>::make()}});
    const sp<IBinder> binder = connectTo(manager)->findService(String16("alpha"));
    ASSERT_NE(binder, nullptr);
    const pid_t child = fork();
    if (child == 0) {
        Parcel data, reply;
        const bool reported = binder->sendTransaction(6, data, &reply, 0) == OK &&
                              reply.readInt32() == static_cast<int32_t>(getpid());
        _exit(reported ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Calls on other connections, the interface query, and a service calling
// itself all go on while one handler is busy; a bounded wait on the busy
// call ends in TIMED_OUT, and its late reply is not taken for the next one.
// The client reads without sleeping here, as the tool does, for longer
// than any of these waits: the bound still ends the busy call's.
TEST(ServiceHost, ABusyHandlerHoldsUpNoOneElse) {
    struct SpinWhileHere {
        SpinWhileHere() { setReplySpin(std::chrono::seconds(20)); }
        ~SpinWhileHere() { setReplySpin(std::chrono::microseconds(0)); }
    } spinning;
    ManagerThread manager;
    const sp<RecordingService> service = sp<RecordingService>::make();
    ServedHost served(manager.path(), {{"alpha", service}});
    const sp<SocketServiceManager> client = connectTo(manager);
    const sp<IBinder> busy = client->findService(String16("alpha"));
    Parcel empty, late;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(busy->sendTransaction(5, empty, &late, 0, std::chrono::milliseconds(50)), TIMED_OUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    const sp<IBinder> other = client->findService(String16("alpha"));
    Parcel name, answer;
    ASSERT_EQ(other->sendTransaction(INTERFACE_QUERY_CODE, empty, &name, 0), OK);
    EXPECT_EQ(name.readString16(), String16("test.IRecording"));
    ASSERT_EQ(other->sendTransaction(6, empty, &answer, 0), OK);
    EXPECT_EQ(answer.readInt32(), getpid());

    service->releaseBusy();
    Parcel data, own;
    data.writeInt32(1);
    ASSERT_EQ(busy->sendTransaction(3, data, &own, 0), OK);
    EXPECT_EQ(own.readInt32(), 8) << "the late reply was taken for this call";
}

// Calls on one reference from several threads run side by side at the
// service, up to its handler bound. A call goes first, so that a pool
// thread waits on this connection alone for the next, and runs the first
// of them with the connection out of epoll's notice: the others are read
// all the same.
TEST(ServiceHost, CallsOnOneReferenceRunSideBySide) {
    ManagerThread manager;
    const sp<RecordingService> service = sp<RecordingService>::make();
    ServedHost served(manager.path(), {{"alpha", service}});
    const sp<IBinder> shared = connectTo(manager)->findService(String16("alpha"));
    Parcel one, first;
    one.writeInt32(1);
    ASSERT_EQ(shared->sendTransaction(3, one, &first, 0), OK);
    std::vector<std::future<status_t>> calls;
    for (size_t i = 0; i < kDefaultMaxServiceThreads; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            Parcel data, reply;
            return shared->sendTransaction(10, data, &reply, 0);
        }));
    }
    EXPECT_TRUE(service->handlersInside(kDefaultMaxServiceThreads));
    service->releaseBusy();
    for (auto& call : calls) {
        EXPECT_EQ(call.get(), OK);
    }
}

// A call's bound holds while another thread's call on the same reference
// runs on; the late reply is dropped, and the reference stays usable.
TEST(ServiceHost, ABoundHoldsBesideAnotherCallOnTheSameReference) {
    ManagerThread manager;
    const sp<RecordingService> service = sp<RecordingService>::make();
    ServedHost served(manager.path(), {{"alpha", service}});
    const sp<IBinder> shared = connectTo(manager)->findService(String16("alpha"));
    auto longCall = std::async(std::launch::async, [&] {
        Parcel data, reply;
        return shared->sendTransaction(10, data, &reply, 0);
    });
    ASSERT_TRUE(service->handlersInside(1));
    Parcel data, late;
    EXPECT_EQ(shared->sendTransaction(10, data, &late, 0, std::chrono::milliseconds(200)),
              TIMED_OUT);
    EXPECT_EQ(longCall.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the other call still runs";
    service->releaseBusy();
    EXPECT_EQ(longCall.get(), OK);
    Parcel one, own;
    one.writeInt32(1);
    ASSERT_EQ(shared->sendTransaction(3, one, &own, 0), OK);
    EXPECT_EQ(own.readInt32(), 8) << "its own reply, not the late one";
}

TEST(ServiceHost, AHandlerThatThrowsIsAnsweredAndServingGoesOn) {
    ManagerThread manager;
    ServedHost served(manager.path(), {{"alpha", sp<RecordingService>::make()}});
    const sp<IBinder> binder = connectTo(manager)->findService(String16("alpha"));
    Parcel data, reply;
    EXPECT_EQ(binder->sendTransaction(9, data, &reply, 0), FAILED_TRANSACTION);
    EXPECT_EQ(binder->sendTransaction(3, data, &reply, 0), OK);
}

TEST(ServiceHost, AHandlersStatusReachesTheCallerAndTheReplyRecordsIt) {
    ManagerThread manager;
    ServedHost served(manager.path(), {{"alpha", sp<RecordingService>::make()}});
    const sp<IBinder> binder = connectTo(manager)->findService(String16("alpha"));
    Parcel data, reply;
    EXPECT_EQ(binder->sendTransaction(1, data, &reply, 0), PERMISSION_DENIED);
    EXPECT_EQ(reply.errorCheck(), PERMISSION_DENIED);
    Parcel after;
    EXPECT_EQ(binder->sendTransaction(3, data, &after, 0), OK) << "the connection stays usable";
}

TEST(ServiceHost, ParcelsUpToTheLimitTravelAndLargerOnesFailByName) {
    ManagerThread manager;
    const sp<RecordingService> service = sp<RecordingService>::make();
    ServedHost served(manager.path(), {{"alpha", service}});
    const sp<IBinder> binder = connectTo(manager)->findService(String16("alpha"));

    Parcel largest;  // 8 bytes of entry header, then the units: exactly the limit
    largest.writeString16(std::u16string((Parcel::kMaxDataSize - 8) / 2, u'x'));
    ASSERT_EQ(largest.dataSize(), Parcel::kMaxDataSize);
    Parcel reply;
    ASSERT_EQ(binder->sendTransaction(3, largest, &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(Parcel::kMaxDataSize));

    Parcel over = largest;
    over.writeInt32(1);
    Parcel refused;
    EXPECT_EQ(binder->sendTransaction(3, over, &refused, 0), PARCEL_TOO_LARGE);
    EXPECT_EQ(service->calls, 1) << "nothing is sent for a parcel over the limit";

    Parcel bigReply;
    EXPECT_EQ(binder->sendTransaction(2, Parcel(), &bigReply, 0), PARCEL_TOO_LARGE);
    EXPECT_EQ(bigReply.errorCheck(), PARCEL_TOO_LARGE);
}

// The manager going away is no reason to stop: the host waits for the next
// one, and only stop() ends serving.
TEST(ServiceHost, RefusesWhatItCannotRegister) {
    ManagerThread manager;
    ServiceHost host;
    EXPECT_EQ(host.addService(String16("early"), sp<RecordingService>::make()), DEAD_OBJECT);
    ASSERT_EQ(host.connect(manager.path()), OK);
    EXPECT_EQ(host.connect(manager.path()), INVALID_OPERATION);
    EXPECT_EQ(host.addService(String16("alpha"), sp<RecordingService>::make()), OK);
    EXPECT_EQ(host.addService(String16("alpha"), sp<RecordingService>::make()), ALREADY_EXISTS);
    EXPECT_EQ(host.addService(String16(""), sp<RecordingService>::make()), BAD_VALUE);
    EXPECT_EQ(host.addService(String16("beta"), nullptr), BAD_VALUE);
    ServiceHost other;
    ASSERT_EQ(other.connect(manager.path()), OK);
    EXPECT_EQ(other.addService(String16("alpha"), sp<RecordingService>::make()), ALREADY_EXISTS);
}

// A caller that connects before the service serves is answered once it does,
// even when more registrations came in between.
TEST(ServiceHost, CallersWhoCameBeforeServingAreServed) {
    ManagerThread manager;
    ServiceHost host;
    ASSERT_EQ(host.connect(manager.path()), OK);
    ASSERT_EQ(host.addService(String16("alpha"), sp<RecordingService>::make()), OK);
    const sp<IBinder> binder = connectTo(manager)->findService(String16("alpha"));
    ASSERT_NE(binder, nullptr);
    std::future<status_t> call = std::async(std::launch::async, [&] {
        Parcel data, reply;
        return binder->sendTransaction(3, data, &reply, 0);
    });
    ASSERT_EQ(host.addService(String16("beta"), sp<RecordingService>::make()), OK);
    std::thread serving([&] { host.serve(); });
    EXPECT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(call.get(), OK);
    host.stop();
    serving.join();
}

// The raw end of a connection to `name`, as the manager hands it out.
ipc::UniqueFd rawConnection(const std::string& managerPath, const char* name) {
    ipc::UniqueFd manager;
    if (ipc::connectUnix(managerPath, &manager) != 0) {
        return {};
    }
    Parcel request;
    request.writeString16(String16(name));
    ipc::sendFrameBlocking(manager.get(), ipc::FrameType::kLookup,
                           {{request.data(), request.dataSize()}});
    ipc::FrameReceiver receiver(ipc::kMaxManagerReply);
    ipc::Frame frame;
    if (ipc::receiveFrameBlocking(manager.get(), receiver, &frame) != OK) {
        return {};
    }
    return frame.takeFd();
}

status_t readReply(int socket, ipc::FrameReceiver& receiver, size_t* parcelSize,
                   uint64_t* callId = nullptr) {
    ipc::Frame frame;
    if (const status_t status = ipc::receiveFrameBlocking(socket, receiver, &frame); status != OK) {
        return status;
    }
    ipc::ReplyHeader header;
    std::memcpy(&header, frame.payload, sizeof(header));
    *parcelSize = frame.size - sizeof(header);
    if (callId != nullptr) {
        *callId = header.callId;
    }
    return header.status;
}

// A caller may send its next call before reading the answer to the last;
// a reply the socket could not take at once must not leave that call unread.
TEST(ServiceHost, AnswersCallsSentBeforeTheLastReplyWasRead) {
    ManagerThread manager;
    ServedHost served(manager.path(), {{"alpha", sp<RecordingService>::make()}});
    const ipc::UniqueFd socket = rawConnection(manager.path(), "alpha");
    ASSERT_TRUE(socket.valid());
    const timeval limit{10, 0};  // a missing reply fails the test instead of hanging it
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const ipc::CallHeader big{4, 0, 1, 0};
    const ipc::CallHeader small{3, 0, 2, 0};
    ASSERT_EQ(
        ipc::sendFrameBlocking(socket.get(), ipc::FrameType::kTransaction, {{&big, sizeof(big)}}),
        OK);
    ASSERT_EQ(ipc::sendFrameBlocking(socket.get(), ipc::FrameType::kTransaction,
                                     {{&small, sizeof(small)}}),
              OK);
    ipc::FrameReceiver receiver(ipc::kMaxCallPayload);
    // The two run side by side, so either may be answered first.
    std::map<uint64_t, size_t> sizes;
    for (int reply = 0; reply < 2; ++reply) {
        size_t size = 0;
        uint64_t callId = 0;
        EXPECT_EQ(readReply(socket.get(), receiver, &size, &callId), OK);
        sizes[callId] = size;
    }
    EXPECT_EQ(sizes[1], 8u + 600'000u);
    EXPECT_EQ(sizes[2], 8u) << "the second call is answered with its one int32";
}

// Polls `condition` until it holds, for up to ten seconds.
bool waitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What this process writes to stderr goes to a file while it lives.
class StderrCapture {
  public:
    explicit StderrCapture(std::string path) : mPath(std::move(path)) {
        mSaved.reset(dup(STDERR_FILENO));
        const ipc::UniqueFd file(
            open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        dup2(file.get(), STDERR_FILENO);
    }
    ~StderrCapture() { dup2(mSaved.get(), STDERR_FILENO); }
    std::string text() const {
        std::ifstream file(mPath);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

  private:
    std::string mPath;
    ipc::UniqueFd mSaved;
};

// Whether a call to `name` at the manager at `path` reaches `service`.
bool reaches(const std::string& path, const char* name, RecordingService& service) {
    sp<SocketServiceManager> client;
    if (SocketServiceManager::connect(path, &client) != OK) {
        return false;
    }
    const sp<IBinder> binder = client->findService(String16(name));
    const int before = service.calls;
    Parcel data, reply;
    return binder != nullptr && binder->sendTransaction(3, data, &reply, 0) == OK &&
           service.calls > before;
}

// A host that finds its name taken by someone else when it registers again
// with a new manager keeps trying, and has the name back once it is free.
TEST(ServiceHost, ANameTakenWhileTheManagerWasAwayIsTakenBackOnceFree) {
    char pattern[] = "/tmp/quorlin-host.XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string path = folder + "/manager.sock";
    const sp<RecordingService> mine = sp<RecordingService>::make();
    ServiceHost host;
    {
        ManagerThread first(path);
        ASSERT_EQ(host.connect(path), OK);
        ASSERT_EQ(host.addService(String16("alpha"), mine), OK);
    }
    // The next manager has "alpha" taken before it takes the path over.
    const std::string staging = folder + "/next.sock";
    ManagerThread next(staging);
    auto taker = std::make_unique<ServiceHost>();
    ASSERT_EQ(taker->connect(staging), OK);
    ASSERT_EQ(taker->addService(String16("alpha"), sp<RecordingService>::make()), OK);
    {
        StderrCapture log(folder + "/stderr");
        ASSERT_EQ(rename(staging.c_str(), path.c_str()), 0);
        EXPECT_TRUE(waitFor([&] {
            return log.text().find("could not register \"alpha\" again: ALREADY_EXISTS") !=
                   std::string::npos;
        })) << log.text();
        taker.reset();  // and the name with it
        EXPECT_TRUE(waitFor([&] { return reaches(path, "alpha", *mine); }));
        EXPECT_TRUE(waitFor(
            [&] { return log.text().find("registered \"alpha\" again") != std::string::npos; }));
    }
    std::filesystem::remove_all(folder);
}

// The host outlives its manager: it registers again with the next one and
// goes on serving, and serve() returns only once stop() is called.
TEST(ServiceHost, ServingOutlivesTheManagerAndEndsOnlyWhenStopped) {
    char pattern[] = "/tmp/quorlin-host.XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string path = folder + "/manager.sock";
    const sp<RecordingService> service = sp<RecordingService>::make();
    ServiceHost host;
    std::future<status_t> served;
    {
        ManagerThread first(path);
        ASSERT_EQ(host.connect(path), OK);
        ASSERT_EQ(host.addService(String16("alpha"), service), OK);
        served = std::async(std::launch::async, [&] { return host.serve(); });
    }
    {
        ManagerThread next(path);
        // Found through the next manager: the host has seen the first one go.
        EXPECT_TRUE(waitFor([&] { return reaches(path, "alpha", *service); }));
        EXPECT_EQ(served.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        host.stop();
        ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(served.get(), OK);
    }
    std::filesystem::remove_all(folder);
}

// While the manager's listener does not accept and its backlog is full,
// the host's thread that talks to the manager is not stuck in a connect: it
// answers at once, and connects once the backlog has room.
TEST(ServiceHost, AManagerThatDoesNotAcceptHoldsUpNothingWhileTheHostConnectsAgain) {
    char pattern[] = "/tmp/quorlin-host.XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string path = folder + "/manager.sock";
    ServiceHost host;
    {
        ManagerThread first(path);
        ASSERT_EQ(host.connect(path), OK);
        ASSERT_EQ(host.addService(String16("alpha"), sp<RecordingService>::make()), OK);
    }
    ipc::UniqueFd stuck(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(stuck.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(stuck.get(), 0), 0);
    ipc::UniqueFd filler;
    ASSERT_EQ(ipc::connectUnix(path, &filler), 0);  // the one place in the backlog
    // The host tries again and again meanwhile (first after 20 ms); each
    // request to its thread is answered all along.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
        EXPECT_EQ(host.addService(String16("beta"), sp<RecordingService>::make()), DEAD_OBJECT);
    }
    // Room in the backlog: the host's next try gets in, and registers.
    ipc::UniqueFd taken(accept4(stuck.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken.valid());
    pollfd waiting{stuck.get(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 10000), 1) << "the host never connected again";
    ipc::UniqueFd hostEnd(accept4(stuck.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ipc::FrameReceiver receiver(ipc::kMaxManagerRequest);
    ipc::Frame frame;
    ASSERT_EQ(ipc::receiveFrameBlocking(hostEnd.get(), receiver, &frame), OK);
    EXPECT_EQ(frame.type, ipc::FrameType::kRegister);
    Parcel request;
    ASSERT_EQ(request.setData(frame.payload, frame.size), OK);
    EXPECT_EQ(request.readString16(), String16("alpha"));
    std::filesystem::remove_all(folder);
}

// A caller has often written to its connection before the service takes
// it: whatever came first is answered in order, and a query marked as the
// connection's last call closes it once answered.
TEST(ObjectServer, FramesWrittenBeforeTheConnectionArrivesAreAnswered) {
    const uint32_t query = INTERFACE_QUERY_CODE;
    const size_t interfaceSize = 8 + 2 * sizeof("test.IRecording");
    const size_t oneInt32 = 8;
    const struct {
        const char* what;
        std::vector<std::array<uint32_t, 2>> calls;
        std::vector<size_t> replySizes;
        bool closed;
    } cases[] = {
        {"a listing's query", {{query, ipc::kFlagLastCall}}, {interfaceSize}, true},
        {"a query, then a call", {{query, 0}, {3, 0}}, {interfaceSize, oneInt32}, false},
        {"a call", {{3, 0}}, {oneInt32}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        const ipc::UniqueFd caller(ends[0]);
        const timeval limit{5, 0};  // a missing reply fails the test instead of hanging it
        setsockopt(caller.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        uint64_t callId = 0;
        for (const auto& call : c.calls) {
            const ipc::CallHeader header{call[0], call[1], ++callId, 0};
            ASSERT_EQ(ipc::sendFrameBlocking(caller.get(), ipc::FrameType::kTransaction,
                                             {{&header, sizeof(header)}}),
                      OK);
        }
        ipc::ObjectServer server;
        ASSERT_EQ(server.serve(ipc::UniqueFd(ends[1]), sp<RecordingService>::make(),
                               {getuid(), getpid()}),
                  OK);
        ipc::FrameReceiver receiver(ipc::kMaxCallPayload);
        for (const size_t expected : c.replySizes) {
            size_t size = 0;
            EXPECT_EQ(readReply(caller.get(), receiver, &size), OK);
            EXPECT_EQ(size, expected);
        }
        if (c.closed) {
            char byte;
            EXPECT_EQ(recv(caller.get(), &byte, 1, 0), 0) << "the end of the stream, not a timeout";
        }
    }
}

// The manager's end of a host's connection, played by the test: it answers
// the host's registrations and passes it shared connections.
class ManagerEnd {
  public:
    explicit ManagerEnd(ServiceHost& host) : mFolder(makeFolder()) {
        EXPECT_EQ(ipc::listenUnix(mFolder + "/manager.sock", 0600, &mListener), 0);
        EXPECT_EQ(host.connect(mFolder + "/manager.sock"), OK);
        mSocket.reset(accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    ~ManagerEnd() { std::filesystem::remove_all(mFolder); }

    status_t add(ServiceHost& host, const char* name) {
        auto added = std::async(std::launch::async, [&] {
            return host.addService(String16(name), sp<RecordingService>::make());
        });
        ipc::Frame frame;
        Parcel answer;
        answer.writeInt32(OK);
        if (ipc::receiveFrameBlocking(mSocket.get(), mReceiver, &frame) != OK ||
            frame.type != ipc::FrameType::kRegister ||
            ipc::sendFrameBlocking(mSocket.get(), ipc::FrameType::kStatusReply,
                                   {{answer.data(), answer.dataSize()}}) != OK) {
            return UNKNOWN_ERROR;
        }
        return added.get();
    }

    // Passes a shared connection for `names` in one kIncomingShared frame
    // with `fdCount` descriptors; the caller's end of the first.
    ipc::UniqueFd share(const std::vector<std::u16string>& names, int fdCount = 1) {
        Parcel incoming;
        incoming.writeInt32(static_cast<int32_t>(getuid()));
        incoming.writeInt32(getpid());
        for (const std::u16string& name : names) {
            incoming.writeString16(name);
        }
        std::vector<ipc::UniqueFd> callers;
        std::vector<ipc::UniqueFd> given;  // closed here once passed
        std::vector<int> passed;
        for (int i = 0; i < fdCount; ++i) {
            int pair[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            callers.emplace_back(pair[0]);
            given.emplace_back(pair[1]);
            passed.push_back(pair[1]);
        }
        EXPECT_EQ(ipc::sendFrameBlocking(mSocket.get(), ipc::FrameType::kIncomingShared,
                                         {{incoming.data(), incoming.dataSize()}}, passed),
                  OK);
        const timeval limit{10, 0};  // a missing reply fails the test instead of hanging it
        setsockopt(callers[0].get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        return std::move(callers[0]);
    }

  private:
    static std::string makeFolder() {
        char pattern[] = "/tmp/quorlin-host.XXXXXX";
        return mkdtemp(pattern);
    }
    std::string mFolder;
    ipc::UniqueFd mListener;
    ipc::UniqueFd mSocket;
    ipc::FrameReceiver mReceiver{ipc::kMaxManagerRequest};
};

// A shared connection leads to the host's names by their numbers on it, in
// the order of its frame: one the host does not serve keeps its number and
// is refused, as is the connection's own object, which there is none of.
// A frame that names too few or too many, or passes more than the one
// connection, has its connections closed, and the host keeps its manager.
TEST(ServiceHost, ASharedConnectionLeadsToItsNamesByNumber) {
    ServiceHost host;
    ManagerEnd manager(host);
    ASSERT_EQ(manager.add(host, "alpha"), OK);
    const size_t interfaceSize = 8 + 2 * sizeof("test.IRecording");
    const struct {
        uint64_t object;
        status_t status;
        size_t size;
    } calls[] = {{2, OK, interfaceSize}, {1, BAD_VALUE, 0}, {0, BAD_VALUE, 0}, {3, BAD_VALUE, 0}};

    for (const auto& malformed :
         {std::vector<std::u16string>{},
          std::vector<std::u16string>(ipc::kMaxBatchLookups + 1, u"alpha")}) {
        const ipc::UniqueFd closed = manager.share(malformed);
        char byte;
        EXPECT_EQ(recv(closed.get(), &byte, 1, 0), 0) << malformed.size() << " names";
    }
    const ipc::UniqueFd twoPassed = manager.share({u"alpha"}, 2);
    char byte;
    EXPECT_EQ(recv(twoPassed.get(), &byte, 1, 0), 0) << "two connections";

    const ipc::UniqueFd caller = manager.share({u"gone", u"alpha"});
    uint64_t callId = 0;
    for (const auto& call : calls) {
        const bool last = callId + 1 == std::size(calls);
        const ipc::CallHeader header{INTERFACE_QUERY_CODE, last ? ipc::kFlagLastCall : 0, ++callId,
                                     0, call.object};
        ASSERT_EQ(ipc::sendFrameBlocking(caller.get(), ipc::FrameType::kTransaction,
                                         {{&header, sizeof(header)}}),
                  OK);
    }
    ipc::FrameReceiver receiver(ipc::kMaxCallPayload);
    for (const auto& call : calls) {
        size_t size = 0;
        uint64_t answered = 0;
        EXPECT_EQ(readReply(caller.get(), receiver, &size, &answered), call.status)
            << "object " << call.object;
        EXPECT_EQ(answered, static_cast<uint64_t>(&call - calls) + 1);
        EXPECT_EQ(size, call.size) << "object " << call.object;
    }
    EXPECT_EQ(recv(caller.get(), &byte, 1, 0), 0) << "closed after the last call's reply";
}

// The events this process's epoll sets watch `socket` for, from
// /proc/self/fdinfo: 0 when none watches it.
uint32_t watchedEvents(int socket) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(entry.path());
        std::string line;
        while (std::getline(info, line)) {
            int watched = -1;
            uint32_t events = 0;
            if (std::sscanf(line.c_str(), "tfd: %d events: %x", &watched, &events) == 2 &&
                watched == socket) {
                return events;
            }
        }
    }
    return 0;
}

// A caller that reads its replies wakes no pool thread for the room it
// makes: its connection is watched for writing only while a reply waits.
TEST(ObjectServer, WatchesAConnectionForWritingOnlyWhileAReplyWaits) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const ipc::UniqueFd caller(ends[0]);
    const int served = ends[1];
    const timeval limit{10, 0};  // a missing reply fails the test instead of hanging it
    setsockopt(caller.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ipc::ObjectServer server;
    ASSERT_EQ(
        server.serve(ipc::UniqueFd(served), sp<RecordingService>::make(), {getuid(), getpid()}),
        OK);
    ipc::FrameReceiver receiver(ipc::kMaxReplyPayload);
    size_t size = 0;
    const ipc::CallHeader small{3, 0, 1, 0};
    ASSERT_EQ(ipc::sendFrameBlocking(caller.get(), ipc::FrameType::kTransaction,
                                     {{&small, sizeof(small)}}),
              OK);
    ASSERT_EQ(readReply(caller.get(), receiver, &size), OK);
    EXPECT_EQ(watchedEvents(served) & EPOLLOUT, 0u);
    // A reply larger than the socket holds waits for room, and is watched
    // for it until it is all written.
    const ipc::CallHeader big{4, 0, 2, 0};
    ASSERT_EQ(
        ipc::sendFrameBlocking(caller.get(), ipc::FrameType::kTransaction, {{&big, sizeof(big)}}),
        OK);
    EXPECT_TRUE(waitFor([&] { return (watchedEvents(served) & EPOLLOUT) != 0; }));
    ASSERT_EQ(readReply(caller.get(), receiver, &size), OK);
    EXPECT_EQ(size, 8u + 600'000u);
    EXPECT_TRUE(waitFor([&] { return (watchedEvents(served) & EPOLLOUT) == 0; }));
}

// Calls the reference it was made with, without a bound, and keeps what
// that call returned.
// An object that says when it is gone.
class Watched : public Service {
  public:
    explicit Watched(std::promise<void>* gone) : Service(String16("test.IWatched")), mGone(gone) {}
    ~Watched() override { mGone->set_value(); }
    status_t onTransaction(uint32_t, const Parcel&, Parcel*, uint32_t,
                           const CallerIdentity&) override {
        return OK;
    }

  private:
    std::promise<void>* mGone;
};

// Code 1 answers its one Watched object; 2 lets go of it.
class Handing : public Service {
  public:
    explicit Handing(std::promise<void>* gone)
        : Service(String16("test.IHanding")), mObject(sp<Watched>::make(gone)) {}
    status_t onTransaction(uint32_t code, const Parcel&, Parcel* reply, uint32_t,
                           const CallerIdentity&) override {
        const std::lock_guard guard(mLock);
        if (code == 2) {
            mObject = nullptr;
            return OK;
        }
        return reply->writeStrongBinder(mObject);
    }

  private:
    std::mutex mLock;
    sp<IBinder> mObject;
};

// A raw caller of the object numbered `object` on `socket`: the reply's
// status, with what it handed.
status_t rawCall(int socket, ipc::FrameReceiver& receiver, uint32_t code, uint64_t object,
                 std::vector<ipc::HandedObject>* handed = nullptr) {
    const ipc::CallHeader call{code, 0, 1, 0, object};
    if (ipc::sendFrameBlocking(socket, ipc::FrameType::kTransaction, {{&call, sizeof(call)}}) !=
        OK) {
        return DEAD_OBJECT;
    }
    ipc::Frame frame;
    if (const status_t status = ipc::receiveFrameBlocking(socket, receiver, &frame); status != OK) {
        return status;
    }
    ipc::ReplyLayout layout;
    if (!ipc::readReplyLayout(frame, &layout) || !frame.fds.empty()) {
        return BAD_MESSAGE;
    }
    for (size_t i = 0; handed != nullptr && i < layout.handed.count; ++i) {
        handed->push_back(layout.handed.at(i));
    }
    return layout.header.status;
}

status_t rawRelease(int socket, uint64_t object, uint64_t count) {
    const ipc::ReleasedObject released{object, count};
    return ipc::sendFrameBlocking(socket, ipc::FrameType::kRelease,
                                  {{&released, sizeof(released)}});
}

// An object handed out twice by number is held until both are released;
// then a call by its number is refused, and releasing more than was handed
// ends the connection.
TEST(ObjectServer, AnObjectHandedOutByNumberLivesUntilEachHandingIsReleased) {
    ManagerThread manager;
    std::promise<void> gone;
    ServedHost served(manager.path(), {{"handing", sp<Handing>::make(&gone)}});
    const ipc::UniqueFd socket = rawConnection(manager.path(), "handing");
    ASSERT_TRUE(socket.valid());
    const timeval limit{10, 0};  // a missing reply fails the test instead of hanging it
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ipc::FrameReceiver receiver(ipc::kMaxReplyPayload);
    std::vector<ipc::HandedObject> handed;
    ASSERT_EQ(rawCall(socket.get(), receiver, 1, 0, &handed), OK);
    ASSERT_EQ(rawCall(socket.get(), receiver, 1, 0, &handed), OK);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].index, 0u);
    EXPECT_NE(handed[0].object, 0u);
    EXPECT_EQ(handed[1].object, handed[0].object) << "one object, one number";
    EXPECT_EQ(handed[1].cookie, handed[0].cookie);
    const uint64_t number = handed[0].object;
    ASSERT_EQ(rawCall(socket.get(), receiver, 2, 0), OK);  // the service lets go of its own

    ASSERT_EQ(rawRelease(socket.get(), number, 1), OK);
    EXPECT_EQ(rawCall(socket.get(), receiver, 5, number), OK) << "still handed once";
    ASSERT_EQ(rawRelease(socket.get(), number, 1), OK);
    EXPECT_EQ(gone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(rawCall(socket.get(), receiver, 5, number), BAD_VALUE);

    ASSERT_EQ(rawRelease(socket.get(), number, 1), OK);
    ipc::Frame frame;
    EXPECT_EQ(ipc::receiveFrameBlocking(socket.get(), receiver, &frame), DEAD_OBJECT);
}

// Calls with code 7 hold until the test opens the gate, and code 5 until
// it opens the first gate; code 1 hands out a second gated object, the same
// one each time, code 4 a new one each time, and code 6 opens the first
// gate of every one handed out; any other code answers at once.
class Gated : public Service {
  public:
    Gated() : Service(String16("test.IGated")) {}
    status_t onTransaction(uint32_t code, const Parcel&, Parcel* reply, uint32_t,
                           const CallerIdentity&) override {
        if (code == 1 || code == 4) {
            const std::lock_guard guard(mLock);
            if (mPartners.empty() || code == 4) {
                mPartners.push_back(sp<Gated>::make());
            }
            return reply->writeStrongBinder(code == 1 ? mPartners.front() : mPartners.back());
        }
        if (code == 6) {
            for (const sp<Gated>& each : partners()) {
                each->openFirst();
            }
            return OK;
        }
        if (code != 5 && code != 7) {
            return OK;
        }
        std::unique_lock lock(mLock);
        mChanged.wait(lock, [this, code] { return code == 5 ? mFirstOpen : mOpen; });
        mRan += code == 7 ? 1 : 0;
        mChanged.notify_all();
        return OK;
    }
    void open() {
        const std::lock_guard guard(mLock);
        mOpen = true;
        mChanged.notify_all();
    }
    void openFirst() {
        const std::lock_guard guard(mLock);
        mFirstOpen = true;
        mChanged.notify_all();
    }
    bool waitForRan(int count) {
        std::unique_lock lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mRan == count; });
    }
    sp<Gated> partner() { return partners().front(); }
    std::vector<sp<Gated>> partners() {
        const std::lock_guard guard(mLock);
        return mPartners;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mOpen = false;
    bool mFirstOpen = false;
    int mRan = 0;
    std::vector<sp<Gated>> mPartners;
};

// A gated service registered with a manager of its own, and a reference
// to it.
struct GatesServed {
    ManagerThread manager;
    sp<Gated> service = sp<Gated>::make();
    ServedHost served{manager.path(), {{"gates", service}}};
    sp<IBinder> own = sp<ipc::RemoteBinder>::make(rawConnection(manager.path(), "gates"));
};

// A service and an object it handed out by number share one connection.
// One-way calls that fill the queue of either hold up the other in
// nothing, and a bounded one-way call past the queue gives TIMED_OUT
// having sent nothing: it never runs.
TEST(ObjectServer, OneWayCallsThatFillAnObjectsQueueHoldUpNoOtherObject) {
    GatesServed gates;
    const sp<Gated>& service = gates.service;
    const sp<IBinder>& own = gates.own;
    Parcel none;
    Parcel reply;
    sp<IBinder> handed;
    ASSERT_EQ(own->sendTransaction(1, none, &reply, 0), OK);
    ASSERT_EQ(reply.readStrongBinder(&handed), OK);
    const struct {
        const char* filled;
        sp<IBinder> full;
        sp<IBinder> other;
        sp<Gated> gate;
    } cases[] = {{"the service's own", own, handed, service},
                 {"the handed-out one", handed, own, service->partner()}};
    constexpr int kRoom = static_cast<int>(ipc::kMaxQueuedOneWayCalls);
    for (const auto& each : cases) {
        SCOPED_TRACE(each.filled);
        // One runs and waits at the gate, and the rest of its room fills.
        for (int i = 0; i < kRoom; ++i) {
            ASSERT_EQ(each.full->sendTransaction(7, none, &reply, FLAG_ONEWAY), OK);
        }
        EXPECT_EQ(
            each.full->sendTransaction(7, none, &reply, FLAG_ONEWAY, std::chrono::milliseconds(50)),
            TIMED_OUT);
        // Bounded only so that a fault fails the test instead of hanging it.
        EXPECT_EQ(each.other->sendTransaction(2, none, &reply, 0, std::chrono::seconds(10)), OK);
        EXPECT_EQ(
            each.other->sendTransaction(2, none, &reply, FLAG_ONEWAY, std::chrono::seconds(10)),
            OK);
        each.gate->open();
        EXPECT_TRUE(each.gate->waitForRan(kRoom)) << "the refused call never ran";
        // Its room is back, reported as its calls ran.
        for (int i = 0; i < kRoom; ++i) {
            ASSERT_EQ(
                each.full->sendTransaction(3, none, &reply, FLAG_ONEWAY, std::chrono::seconds(10)),
                OK);
        }
        EXPECT_EQ(each.full->sendTransaction(3, none, &reply, 0, std::chrono::seconds(10)), OK);
    }
}

// A call that ran while the next one waits is reported at once to a
// sender at its bound, for one object or for the connection: the waiting
// call may wait for what the sender does once it has room.
TEST(ObjectServer, ASenderAtItsOneWayBoundHearsOfARunAtOnce) {
    constexpr size_t kObjectRoom = ipc::kMaxQueuedOneWayCalls;
    constexpr size_t kConnectionRoom = ipc::kMaxQueuedOneWayCallsPerConnection - 1;
    const struct {
        const char* bound;
        size_t objects;
        size_t callsEach;
    } cases[] = {{"one object's", 1, kObjectRoom}, {"the connection's", 5, kConnectionRoom / 5}};
    static_assert(kConnectionRoom % 5 == 0 && kConnectionRoom / 5 < kObjectRoom);
    for (const auto& each : cases) {
        SCOPED_TRACE(each.bound);
        GatesServed served;
        const sp<IBinder>& own = served.own;
        Parcel none;
        Parcel reply;
        std::vector<sp<IBinder>> handed(each.objects);
        for (sp<IBinder>& object : handed) {
            ASSERT_EQ(own->sendTransaction(4, none, &reply, 0), OK);
            ASSERT_EQ(reply.readStrongBinder(&object), OK);
            ASSERT_EQ(object->sendTransaction(5, none, &reply, FLAG_ONEWAY), OK);
            for (size_t i = 1; i < each.callsEach; ++i) {
                ASSERT_EQ(object->sendTransaction(7, none, &reply, FLAG_ONEWAY), OK);
            }
        }
        // Read after them all: each first call runs to its end, and the
        // next waits.
        ASSERT_EQ(own->sendTransaction(6, none, &reply, 0), OK);
        EXPECT_EQ(
            handed.back()->sendTransaction(7, none, &reply, FLAG_ONEWAY, std::chrono::seconds(10)),
            OK);
        const std::vector<sp<Gated>> gates = served.service->partners();
        for (const sp<Gated>& gate : gates) {
            gate->open();
        }
        for (size_t i = 0; i < gates.size(); ++i) {
            const size_t sent = each.callsEach - (i + 1 == gates.size() ? 0 : 1);
            EXPECT_TRUE(gates[i]->waitForRan(static_cast<int>(sent)));
        }
    }
}

// A gated object that says when it is gone.
class GatedAndWatched : public Gated {
  public:
    explicit GatedAndWatched(std::promise<void>* gone) : mGone(gone) {}
    ~GatedAndWatched() override { mGone->set_value(); }

  private:
    std::promise<void>* mGone;
};

// A caller may send a one-way call and go, leaving a reply unread (which
// resets the connection): its call still runs, and then its connection is
// closed and its object let go of. The connection is not read meanwhile
// (its calls fill the queue of the server's one handler), so the call is
// read after the caller went.
TEST(ObjectServer, AOneWayCallSentJustBeforeItsCallerWentRuns) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ipc::UniqueFd caller(ends[0]);
    std::promise<void> gone;
    auto object = sp<GatedAndWatched>::make(&gone);
    ipc::ObjectServer server;
    server.setMaxThreads(1);
    ASSERT_EQ(server.serve(ipc::UniqueFd(ends[1]), object, {getuid(), getpid()}), OK);
    const ipc::CallHeader query{INTERFACE_QUERY_CODE, 0, 1, 0};
    ASSERT_EQ(ipc::sendFrameBlocking(caller.get(), ipc::FrameType::kTransaction,
                                     {{&query, sizeof(query)}}),
              OK);
    pollfd replied{caller.get(), POLLIN, 0};
    ASSERT_EQ(poll(&replied, 1, 10'000), 1);
    // A one-way call runs and waits at the gate, and two-way calls fill the
    // queue behind it, all read at once; then the connection is not read.
    const ipc::CallHeader oneWay{7, FLAG_ONEWAY, 0, 0};
    std::vector<uint8_t> calls;
    const auto add = [&calls](const ipc::CallHeader& call) {
        const ipc::FrameHeader header{sizeof(call),
                                      static_cast<uint16_t>(ipc::FrameType::kTransaction), 0};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
        calls.insert(calls.end(), bytes, bytes + sizeof(header));
        bytes = reinterpret_cast<const uint8_t*>(&call);
        calls.insert(calls.end(), bytes, bytes + sizeof(call));
    };
    add(oneWay);
    constexpr int kFilling = static_cast<int>(ipc::kMaxCallsPerConnection);
    for (int i = 0; i < kFilling; ++i) {
        add(ipc::CallHeader{7, 0, static_cast<uint64_t>(i + 2), 0});
    }
    ASSERT_EQ(write(caller.get(), calls.data(), calls.size()), static_cast<ssize_t>(calls.size()));
    EXPECT_TRUE(waitFor([&] {
        int unread = -1;
        return ioctl(caller.get(), SIOCOUTQ, &unread) == 0 && unread == 0;
    }));
    ASSERT_EQ(ipc::sendFrameBlocking(caller.get(), ipc::FrameType::kTransaction,
                                     {{&oneWay, sizeof(oneWay)}}),
              OK);
    caller.reset();
    object->open();
    EXPECT_TRUE(object->waitForRan(kFilling + 2));
    object = nullptr;
    EXPECT_EQ(gone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A call to a number the service does not hold is refused; the caller's
// objects it handed over on its return connection are let go of at once,
// not held for as long as the connection lasts.
TEST(ObjectServer, ACallToAnUnknownNumberReleasesWhatItHandedOver) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const ipc::UniqueFd caller(pair[0]);
    ipc::UniqueFd served(pair[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const ipc::UniqueFd returns(pair[0]);  // the caller serves this end
    const ipc::UniqueFd returnsGiven(pair[1]);
    const timeval limit{10, 0};  // a missing frame fails the test instead of hanging it
    setsockopt(caller.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(returns.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ipc::ObjectServer server;
    ASSERT_EQ(server.serve(std::move(served), sp<RecordingService>::make(), {getuid(), getpid()}),
              OK);

    Parcel data;
    data.writeStrongBinder(sp<RecordingService>::make());  // the entry the record stands for
    const ipc::CallHeader header{5, ipc::kFlagBringsReturn, 1, 0, 99, 1};
    const ipc::HandedObject record{0, 0, 7, 0x1234};
    ASSERT_EQ(
        ipc::sendFrameBlocking(
            caller.get(), ipc::FrameType::kTransaction,
            {{&header, sizeof(header)}, {&record, sizeof(record)}, {data.data(), data.dataSize()}},
            {returnsGiven.get()}),
        OK);
    ipc::FrameReceiver receiver(ipc::kMaxReplyPayload);
    size_t size = 0;
    EXPECT_EQ(readReply(caller.get(), receiver, &size), BAD_VALUE) << "99 was never handed out";

    ipc::FrameReceiver returnsReceiver(ipc::kMaxCallPayload);
    ipc::Frame frame;
    ASSERT_EQ(ipc::receiveFrameBlocking(returns.get(), returnsReceiver, &frame), OK)
        << "a release, while the connection lasts";
    ASSERT_EQ(frame.type, ipc::FrameType::kRelease);
    ipc::ReleasedObject released{};
    ASSERT_EQ(frame.size, sizeof(released));
    std::memcpy(&released, frame.payload, sizeof(released));
    EXPECT_EQ(released.object, 7u);
    EXPECT_EQ(released.count, 1u);
}

class CallingService : public Service {
  public:
    explicit CallingService(sp<IBinder> callee)
        : Service(String16("test.ICalling")), mCallee(std::move(callee)) {}

    status_t onTransaction(uint32_t /*code*/, const Parcel& /*data*/, Parcel* /*reply*/,
                           uint32_t /*flags*/, const CallerIdentity& /*caller*/) override {
        Parcel data, reply;
        const status_t status = mCallee->sendTransaction(1, data, &reply, 0);
        result.set_value(status);
        return status;
    }

    std::promise<status_t> result;

  private:
    sp<IBinder> mCallee;
};

// A handler that waits without a bound on a process that never answers
// does not keep its host from ending: its call ends with DEAD_OBJECT.
// Another host of the process, served by the same pool, keeps its own
// handler bound meanwhile and is served on after.
TEST(ServiceHost, EndsWhileAHandlerWaitsOnACallThatIsNeverAnswered) {
    ManagerThread manager;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const ipc::UniqueFd neverAnswers(ends[1]);
    const sp<CallingService> service =
        sp<CallingService>::make(sp<ipc::RemoteBinder>::make(ipc::UniqueFd(ends[0])));
    std::future<status_t> handlerCall = service->result.get_future();
    auto host = std::make_unique<ServiceHost>();
    host->setMaxThreads(1);
    ASSERT_EQ(host->connect(manager.path()), OK);
    ASSERT_EQ(host->addService(String16("alpha"), service), OK);
    ServiceHost other;
    other.setMaxThreads(1);
    ASSERT_EQ(other.connect(manager.path()), OK);
    ASSERT_EQ(other.addService(String16("beta"), sp<RecordingService>::make()), OK);
    const sp<IBinder> beta = connectTo(manager)->findService(String16("beta"));
    const sp<IBinder> binder = connectTo(manager)->findService(String16("alpha"));
    ASSERT_NE(binder, nullptr);
    std::future<status_t> call = std::async(std::launch::async, [&] {
        Parcel data, reply;
        return binder->sendTransaction(3, data, &reply, 0);
    });
    ipc::FrameReceiver receiver(ipc::kMaxCallPayload);
    ipc::Frame sent;
    ASSERT_EQ(ipc::receiveFrameBlocking(neverAnswers.get(), receiver, &sent), OK)
        << "the handler's call arrives";
    Parcel empty, answer;
    EXPECT_EQ(beta->sendTransaction(6, empty, &answer, 0, std::chrono::seconds(10)), OK)
        << "beta's handler is its own, not alpha's";
    host.reset();
    EXPECT_EQ(handlerCall.get(), DEAD_OBJECT);
    EXPECT_EQ(call.get(), DEAD_OBJECT);
    EXPECT_EQ(beta->sendTransaction(6, empty, &answer, 0, std::chrono::seconds(10)), OK)
        << "ending alpha's host ends none of beta's";
}

// Counts what it is told; may throw each time, as a recipient with a bug.
class CountingRecipient : public DeathRecipient {
  public:
    explicit CountingRecipient(bool throws) : mThrows(throws) {}
    void binderDied(const sp<IBinder>& /*who*/) override {
        told.release();
        if (mThrows) {
            throw std::runtime_error("a recipient's bug");
        }
    }
    std::counting_semaphore<8> told{0};

  private:
    bool mThrows;
};

// A recipient that throws ends neither the process nor the notices: the
// recipients after it are told, and so are the deaths that come later.
TEST(RemoteBinder, ARecipientThatThrowsLeavesTheOthersTold) {
    const sp<CountingRecipient> throwing = sp<CountingRecipient>::make(true);
    const sp<CountingRecipient> after = sp<CountingRecipient>::make(false);
    for (int death = 0; death < 2; ++death) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        const sp<IBinder> reference = sp<ipc::RemoteBinder>::make(ipc::UniqueFd(ends[0]));
        ASSERT_EQ(reference->linkToDeath(throwing), OK);
        ASSERT_EQ(reference->linkToDeath(after), OK);
        close(ends[1]);
        throwing->told.acquire();
        after->told.acquire();
    }
}

// In a child that may start no more threads: the system's thread limit
// for a user other than root (who has none), and none left for this one.
void limitThreads() {
    if (geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(20);
        }
    }
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) {
        _exit(21);
    }
    try {
        std::thread([] {}).join();
        _exit(22);  // the limit does not hold here
    } catch (const std::system_error&) {
    }
}

// Where no thread can be started, the pool goes on with the threads it has,
// and what needs a first thread fails by name; nothing aborts.
int serveWithoutNewThreads() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return 30;
    }
    const ipc::UniqueFd caller(ends[0]);
    ipc::ObjectServer served;
    if (served.serve(ipc::UniqueFd(ends[1]), sp<RecordingService>::make(), {getuid(), getpid()}) !=
        OK) {
        return 31;
    }
    limitThreads();
    // The running handler would have another thread wait for everyone else.
    const ipc::CallHeader call{3, 0, 1, 0};
    ipc::FrameReceiver receiver(ipc::kMaxCallPayload);
    size_t size = 0;
    if (ipc::sendFrameBlocking(caller.get(), ipc::FrameType::kTransaction,
                               {{&call, sizeof(call)}}) != OK ||
        readReply(caller.get(), receiver, &size) != OK) {
        return 32;
    }
    ipc::ObjectServer fresh;
    ipc::UniqueFd peerEnd;
    if (fresh.exportObject(sp<RecordingService>::make(), getuid(), &peerEnd) != LIMIT_EXCEEDED) {
        return 33;
    }
    char folder[] = "/tmp/quorlin-test.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 34;
    }
    const std::string path = std::string(folder) + "/manager.sock";
    ipc::UniqueFd listener;
    ipc::listenUnix(path, 0600, &listener);
    const status_t connected = ServiceHost().connect(path);
    std::filesystem::remove_all(folder);
    return connected == LIMIT_EXCEEDED ? 0 : 35;
}

// The child is a fresh run of this test program ("threadsafe" style), not a
// fork of it: a fork would copy locks that other tests' threads held.
TEST(ObjectServer, AThreadTheSystemRefusesFailsByNameOrWaits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int exitCode = -1;
    const auto endedWell = [&exitCode](int status) {
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return exitCode == 0 || exitCode == 22;
    };
    EXPECT_EXIT(_exit(serveWithoutNewThreads()), endedWell, "") << "exit code " << exitCode;
    if (exitCode == 22) {
        GTEST_SKIP() << "the thread limit does not hold for this user here";
    }
}

TEST(SocketServiceManager, ListsManyLongNamesInOrderAcrossPages) {
    ManagerThread manager;
    ServiceHost host;
    ASSERT_EQ(host.connect(manager.path()), OK);
    std::vector<String16> expected;
    for (int i = 0; i < 600; ++i) {
        char prefix[8];
        std::snprintf(prefix, sizeof(prefix), "%04d", i);
        expected.push_back(String16((prefix + std::string(200, 'n')).c_str()));
        ASSERT_EQ(host.addService(expected.back(), sp<RecordingService>::make()), OK);
    }
    Vector<String16> names;
    ASSERT_EQ(connectTo(manager)->listServices(&names), OK);
    EXPECT_EQ(names, expected);
}

TEST(SocketServiceManager, ReportsAMissingManagerAndAMissingName) {
    sp<SocketServiceManager> none;
    EXPECT_EQ(SocketServiceManager::connect("/nonexistent/manager.sock", &none), DEAD_OBJECT);
    EXPECT_EQ(none, nullptr);
    ManagerThread manager;
    sp<IBinder> binder;
    EXPECT_EQ(connectTo(manager)->lookupService(String16("nobody"), &binder), NAME_NOT_FOUND);
    EXPECT_EQ(binder, nullptr);
}

TEST(RemoteBinder, ACallToAServiceThatIsGoneIsADeadObject) {
    ManagerThread manager;
    sp<IBinder> binder;
    {
        ServedHost served(manager.path(), {{"alpha", sp<RecordingService>::make()}});
        binder = connectTo(manager)->findService(String16("alpha"));
    }
    Parcel data, reply;
    EXPECT_EQ(binder->sendTransaction(3, data, &reply, 0), DEAD_OBJECT);
    EXPECT_EQ(reply.errorCheck(), DEAD_OBJECT);
}

// Three callers on one reference: the first reads the socket for all. Its
// reply ends it, and it hands the reading on; the one that took it over
// gives up at its bound, and must hand it on in turn to the caller still
// waiting, not to itself, or that caller's reply is read by no one.
TEST(RemoteBinder, ACallerThatGivesUpReadingHandsItToOneStillWaiting) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const ipc::UniqueFd service(ends[1]);
    const sp<IBinder> binder = sp<ipc::RemoteBinder>::make(ipc::UniqueFd(ends[0]));
    ipc::FrameReceiver receiver(ipc::kMaxCallPayload);
    const auto nextCallId = [&] {
        ipc::Frame call;
        ipc::CallHeader header{};
        if (ipc::receiveFrameBlocking(service.get(), receiver, &call) == OK &&
            call.size >= sizeof(header)) {
            std::memcpy(&header, call.payload, sizeof(header));
        }
        return header.callId;
    };
    const auto answer = [&](uint64_t callId) {
        const ipc::ReplyHeader header{callId, OK, 0};
        return ipc::sendFrameBlocking(service.get(), ipc::FrameType::kReply,
                                      {{&header, sizeof(header)}});
    };
    const auto callWithin = [&](uint32_t code, std::chrono::milliseconds bound) {
        return std::async(std::launch::async, [&binder, code, bound] {
            Parcel data, reply;
            return binder->sendTransaction(code, data, &reply, 0, bound);
        });
    };

    auto first = callWithin(1, kNoTimeout);
    const uint64_t firstId = nextCallId();
    // Its bound only ends the test should the reply never reach it.
    auto waiting = callWithin(2, std::chrono::seconds(10));
    const uint64_t waitingId = nextCallId();
    auto givingUp = callWithin(3, std::chrono::milliseconds(300));
    ASSERT_NE(nextCallId(), 0u);
    ASSERT_EQ(answer(firstId), OK);
    EXPECT_EQ(first.get(), OK);
    EXPECT_EQ(givingUp.get(), TIMED_OUT);
    ASSERT_EQ(answer(waitingId), OK);
    EXPECT_EQ(waiting.get(), OK);
}

std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The read without sleeping is bounded for each answer in all, not for each
// read: a reply that trickles in a byte at a time, each byte well within
// the bound of the last, is waited for asleep once the bound has passed,
// so the caller's CPU time is a small part of the time it waits.
TEST(RemoteBinder, ATrickledReplyIsWaitedForAsleepOnceTheSpinHasPassed) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const ipc::UniqueFd service(ends[1]);
    const sp<IBinder> binder = sp<ipc::RemoteBinder>::make(ipc::UniqueFd(ends[0]));
    Parcel answer;
    answer.writeString16(String16(std::string(200, 'x').c_str()));
    const ipc::ReplyHeader status{1, OK, 0};  // the channel's first call
    const ipc::FrameHeader header{static_cast<uint32_t>(sizeof(status) + answer.dataSize()),
                                  static_cast<uint16_t>(ipc::FrameType::kReply), 0};
    std::string reply(reinterpret_cast<const char*>(&header), sizeof(header));
    reply.append(reinterpret_cast<const char*>(&status), sizeof(status));
    reply.append(reinterpret_cast<const char*>(answer.data()), answer.dataSize());

    constexpr auto kSpin = std::chrono::milliseconds(5);
    constexpr auto kGap = std::chrono::microseconds(300);  // well within the spin
    std::thread trickler([&] {
        ipc::FrameReceiver receiver(ipc::kMaxCallPayload);
        ipc::Frame call;
        if (ipc::receiveFrameBlocking(service.get(), receiver, &call) != OK) {
            return;
        }
        for (const char byte : reply) {
            std::this_thread::sleep_for(kGap);
            if (send(service.get(), &byte, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
        }
    });
    setReplySpin(kSpin);
    const auto wallStart = std::chrono::steady_clock::now();
    const auto cpuStart = threadCpuTime();
    Parcel data, received;
    const status_t called = binder->sendTransaction(3, data, &received, 0);
    const auto cpu = threadCpuTime() - cpuStart;
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    setReplySpin(std::chrono::microseconds(0));
    trickler.join();
    ASSERT_EQ(called, OK);
    EXPECT_EQ(received.readString16(), String16(std::string(200, 'x').c_str()));
    // Spinning for every byte would take the CPU for nearly all the wait.
    EXPECT_LT(cpu * 4, wall) << "CPU " << cpu.count() << " ns, waited " << wall.count() << " ns";
}

}  // namespace
}  // namespace quorlin
