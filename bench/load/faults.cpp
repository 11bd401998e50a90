// The faults of a load run, each with the outcome it must have.
#include "faults.h"

#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "quorlin/binder.h"
#include "quorlin/ipc.h"

namespace quorlin::load {

namespace {

using namespace std::chrono_literals;
using ipc::FrameType;
using testing::Bytes;
using testing::RawPeer;

constexpr size_t kMostHalfFrames = 64;
constexpr size_t kMostNonReaders = 4;
constexpr size_t kMostHungServices = 4;

// Frames the manager must answer by dropping the peer that sent them.
Bytes badFrameBytes(size_t variant, bool* withDescriptor) {
    *withDescriptor = false;
    switch (variant % 5) {
        case 0: {
            const std::string text = "GET / HTTP/1.0\r\n\r\n";
            return Bytes(text.begin(), text.end());
        }
        case 1:
            return testing::frameBytes(2, {}, 0, 0xFFFFFFFF);
        case 2:
            return testing::frameBytes(99, {});
        case 3:
            return testing::frameBytes(2, {9, 9, 9, 9});
        default:
            *withDescriptor = true;
            return testing::frameBytes(2, {}, 1);
    }
}

bool stillRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

FaultInjector::FaultInjector(const Options& options, const Platform& platform, Tally& tally)
    : mOptions(options), mPlatform(platform), mTally(tally) {}

FaultInjector::~FaultInjector() = default;

void FaultInjector::hold(std::deque<std::unique_ptr<RawPeer>>& held, std::unique_ptr<RawPeer> peer,
                         size_t most) {
    held.push_back(std::move(peer));
    if (held.size() > most) {
        held.pop_front();
    }
}

bool FaultInjector::badFrame() {
    RawPeer peer(mPlatform.socketPath);
    bool withDescriptor = false;
    const Bytes bytes = badFrameBytes(mBadFrames++, &withDescriptor);
    const bool sent = withDescriptor ? peer.sendWithDescriptors(bytes, 1) : peer.send(bytes);
    return sent && peer.closedByOtherEnd(2s);
}

// Half a request, and then nothing: held open, it must stall no one.
bool FaultInjector::halfFrame() {
    auto peer = std::make_unique<RawPeer>(mPlatform.socketPath);
    const Bytes request = testing::nameRequest(FrameType::kLookup, "load.svc000");
    const bool sent = peer->send(Bytes(request.begin(), request.begin() + request.size() / 2));
    hold(mHalfFrames, std::move(peer), kMostHalfFrames);
    return sent;
}

// Requests without end and no reading: the manager must stop reading first.
bool FaultInjector::clientThatNeverReads() {
    auto peer = std::make_unique<RawPeer>(mPlatform.socketPath);
    const Bytes list = testing::nameRequest(FrameType::kList, "");
    constexpr size_t kMostRequests = 1000000;
    size_t sent = 0;
    while (sent < kMostRequests && peer->trySend(list)) {
        ++sent;
    }
    hold(mNonReaders, std::move(peer), kMostNonReaders);
    return sent < kMostRequests;
}

// A service that never reads: lookups of it must end in WOULD_BLOCK.
bool FaultInjector::hungService() {
    auto hung = std::make_unique<RawPeer>(mPlatform.socketPath);
    const std::string name = "load.hung" + std::to_string(mInjected);
    if (hung->registerName(name.c_str()) != OK) {
        return false;
    }
    sp<SocketServiceManager> client;
    if (SocketServiceManager::connect(mPlatform.socketPath, &client) != OK) {
        return false;
    }
    status_t status = OK;
    for (size_t granted = 0; status == OK && granted < 100000; ++granted) {
        sp<IBinder> binder;
        status = client->lookupService(String16(name.c_str()), &binder);
    }
    hold(mHungServices, std::move(hung), kMostHungServices);
    return status == WOULD_BLOCK;
}

// A real quorlin-echo killed while it handles a call: the caller must get
// DEAD_OBJECT, promptly.
bool FaultInjector::serviceKilledMidCall() {
    const std::string name = "load.slow" + std::to_string(mInjected);
    Child slow({mOptions.binFolder + "/quorlin-echo", "--delay-ms", "10000", name},
               mPlatform.socketPath);
    sp<SocketServiceManager> client;
    if (SocketServiceManager::connect(mPlatform.socketPath, &client) != OK) {
        return false;
    }
    sp<IBinder> binder;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (client->lookupService(String16(name.c_str()), &binder) != OK) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    // The call runs on a thread of its own, left behind if it never ends,
    // so that a hang shows as a broken fault rather than a stuck run.
    auto outcome = std::make_shared<std::promise<status_t>>();
    std::future<status_t> called = outcome->get_future();
    std::thread([binder, outcome] {
        Parcel data, reply;
        data.writeInt32(1);
        outcome->set_value(binder->sendTransaction(1, data, &reply, 0));
    }).detach();
    std::this_thread::sleep_for(100ms);  // the handler is waiting by now
    slow.kill(SIGKILL);
    return called.wait_for(3s) == std::future_status::ready && called.get() == DEAD_OBJECT;
}

void FaultInjector::injectNext() {
    struct Kind {
        const char* name;
        bool (FaultInjector::*inject)();
    };
    static const Kind kKinds[] = {
        {"bad frames", &FaultInjector::badFrame},
        {"bad frames", &FaultInjector::badFrame},
        {"bad frames", &FaultInjector::badFrame},
        {"half frames held open", &FaultInjector::halfFrame},
        {"clients that never read", &FaultInjector::clientThatNeverReads},
        {"hung services", &FaultInjector::hungService},
        {"services killed mid-call", &FaultInjector::serviceKilledMidCall},
    };
    const Kind& kind = kKinds[mInjected % std::size(kKinds)];
    const bool survived = (this->*kind.inject)() && stillRunning(mPlatform.manager.pid());
    ++mInjected;
    if (survived) {
        ++mSurvived;
        mTally.add(std::string("faults survived: ") + kind.name);
    } else {
        mTally.add(std::string("broken: faults not survived: ") + kind.name);
    }
    std::this_thread::sleep_for(10ms);
}

}  // namespace quorlin::load
