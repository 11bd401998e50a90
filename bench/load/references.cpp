// The mix: callbacks that call back, references passed on between services,
// bursts of one-way calls and chains through two services, all at once and
// from many client threads. Two services (this program run again as
// "--mix-service a|b"), each with two handlers, so that chains and callbacks
// must run on the threads that wait in them. Every reply is checked, every
// one-way call counted in order, and the services must give back every
// descriptor and object their callers dropped.
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <climits>
#include <mutex>
#include <random>
#include <thread>

#include "load.h"
#include "quorlin/ipc.h"
#include "unix_socket.h"

namespace quorlin::load {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Handlers per service: few, so that a chain or a callback that needed a
// thread of its own at each visit would stall the run.
constexpr size_t kMixHandlers = 2;
// Client threads per kind of call; two threads share each reference.
constexpr size_t kThreadsPerKind = 4;
constexpr size_t kWarmUpRounds = 20;
// One-way calls in a burst: more than the receiver queues
// (kMaxQueuedOneWayCalls), so that it stops reading the connection in the
// middle of a burst and takes up the rest from the socket later.
constexpr int32_t kBurst = 200;
// Two-way calls on each reference passed on.
constexpr int32_t kCallsOnPassed = 4;
// How long the services may take to close what their callers dropped.
constexpr auto kSettleBound = 5s;

const char* const kNameA = "load.mix.a";
const char* const kNameB = "load.mix.b";

// The services' codes.
enum : uint32_t {
    kBounce = 10,   // (binder back, depth, token): calls back while depth > 0
    kChain = 11,    // (depth, token): calls the other service while depth > 0
    kSink = 12,     // answers a new counter of this process
    kHandOut = 13,  // answers a counter of the other service, passed on
    kLiveCounters = 14,
};
// A counter's codes.
enum : uint32_t {
    kNext = 1,   // (sequence): counts it; in order when it is the count plus one
    kTotal = 2,  // answers the count and whether every sequence came in order
};

std::atomic<int32_t> liveCounters{0};

// Counts numbered calls, and whether each came once and in order.
class Counter : public Service {
  public:
    Counter() : Service(String16("load.ICounter")) { ++liveCounters; }
    ~Counter() override { --liveCounters; }

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                           const CallerIdentity&) override {
        const std::lock_guard guard(mLock);
        if (code == kNext) {
            int32_t sequence = 0;
            if (const status_t status = data.readInt32(&sequence); status != OK) {
                return status;
            }
            mInOrder = mInOrder && sequence == mCount + 1;
            ++mCount;
            return reply->writeInt32(mCount);
        }
        if (code == kTotal) {
            reply->writeInt32(mCount);
            return reply->writeInt32(mInOrder ? 1 : 0);
        }
        return BAD_VALUE;
    }

  private:
    std::mutex mLock;
    int32_t mCount = 0;
    bool mInOrder = true;
};

// Sends (back, depth, token) or (depth, token) to `to` and answers the
// levels it went down plus one, and the token, which every level checks.
status_t goDown(const sp<IBinder>& to, uint32_t code, const sp<IBinder>& back, int32_t depth,
                int32_t token, Parcel* reply) {
    int32_t levels = 0;
    if (depth > 0) {
        Parcel data;
        Parcel answer;
        if (back != nullptr) {
            data.writeStrongBinder(back);
        }
        data.writeInt32(depth - 1);
        data.writeInt32(token);
        if (const status_t status = to->sendTransaction(code, data, &answer, 0); status != OK) {
            return status;
        }
        int32_t echoed = 0;
        if (answer.readInt32(&levels) != OK || answer.readInt32(&echoed) != OK || echoed != token) {
            return BAD_VALUE;
        }
    }
    reply->writeInt32(levels + 1);
    return reply->writeInt32(token);
}

// Service a or b of the mix.
class MixService : public Service {
  public:
    explicit MixService(const char* peerName)
        : Service(String16("load.IMix")), mPeerName(peerName) {}

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                           const CallerIdentity&) override {
        switch (code) {
            case kBounce: {
                sp<IBinder> back;
                int32_t depth = 0;
                int32_t token = 0;
                if (data.readStrongBinder(&back) != OK || back == nullptr ||
                    data.readInt32(&depth) != OK || data.readInt32(&token) != OK) {
                    return BAD_VALUE;
                }
                return goDown(back, kBounce, nullptr, depth, token, reply);
            }
            case kChain: {
                int32_t depth = 0;
                int32_t token = 0;
                if (data.readInt32(&depth) != OK || data.readInt32(&token) != OK) {
                    return BAD_VALUE;
                }
                const sp<IBinder> next = depth > 0 ? peer() : nullptr;
                if (depth > 0 && next == nullptr) {
                    return DEAD_OBJECT;
                }
                return goDown(next, kChain, nullptr, depth, token, reply);
            }
            case kSink:
                return reply->writeStrongBinder(sp<Counter>::make());
            case kHandOut:
                return handOut(reply);
            case kLiveCounters:
                return reply->writeInt32(liveCounters.load());
            default:
                return BAD_VALUE;
        }
    }

  private:
    // The other service, looked up at its first use.
    sp<IBinder> peer() {
        const std::lock_guard guard(mPeerLock);
        if (mPeer == nullptr) {
            sp<SocketServiceManager> manager;
            if (SocketServiceManager::connect(ipc::serviceManagerPath(), &manager) == OK) {
                manager->lookupService(String16(mPeerName), &mPeer);
            }
        }
        return mPeer;
    }

    // Asks the other service for a counter and passes the reference on in
    // the reply; this process drops it as the reply leaves.
    status_t handOut(Parcel* reply) {
        const sp<IBinder> other = peer();
        if (other == nullptr) {
            return DEAD_OBJECT;
        }
        Parcel answer;
        sp<IBinder> counter;
        if (const status_t status = other->sendTransaction(kSink, Parcel(), &answer, 0);
            status != OK) {
            return status;
        }
        if (answer.readStrongBinder(&counter) != OK || counter == nullptr) {
            return BAD_VALUE;
        }
        return reply->writeStrongBinder(counter);
    }

    const char* mPeerName;
    std::mutex mPeerLock;
    sp<IBinder> mPeer;
};

// The client's callback: calls the service back on the client's own
// reference while the depth it is sent is above 0.
class Callback : public Service {
  public:
    explicit Callback(sp<IBinder> service)
        : Service(String16("load.ICallback")), mService(std::move(service)) {}

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                           const CallerIdentity&) override {
        int32_t depth = 0;
        int32_t token = 0;
        if (code != kBounce || data.readInt32(&depth) != OK || data.readInt32(&token) != OK) {
            return BAD_VALUE;
        }
        return goDown(mService, kBounce, sp<IBinder>(this), depth, token, reply);
    }

  private:
    sp<IBinder> mService;
};

sp<IBinder> binderFrom(const Parcel& reply) {
    sp<IBinder> binder;
    return reply.readStrongBinder(&binder) == OK ? binder : nullptr;
}

// Reads (levels, token) and checks them against what was asked.
bool isDescent(const Parcel& reply, int32_t levels, int32_t token) {
    int32_t gotLevels = 0;
    int32_t gotToken = 0;
    return reply.readInt32(&gotLevels) == OK && reply.readInt32(&gotToken) == OK &&
           gotLevels == levels && gotToken == token;
}

// Sends `count` numbered calls to `counter` (one-way or two-way, every
// reply checked), then asks for its total: count and all in order.
bool countInOrder(const sp<IBinder>& counter, int32_t count, uint32_t flags) {
    for (int32_t sequence = 1; sequence <= count; ++sequence) {
        Parcel data;
        Parcel reply;
        data.writeInt32(sequence);
        if (counter->sendTransaction(kNext, data, &reply, flags) != OK) {
            return false;
        }
        int32_t counted = 0;
        if ((flags & FLAG_ONEWAY) == 0 &&
            (reply.readInt32(&counted) != OK || counted != sequence)) {
            return false;
        }
    }
    Parcel total;
    int32_t counted = 0;
    int32_t inOrder = 0;
    return counter->sendTransaction(kTotal, Parcel(), &total, 0) == OK &&
           total.readInt32(&counted) == OK && total.readInt32(&inOrder) == OK && counted == count &&
           inOrder == 1;
}

// One client thread's kind of call, and what it counts.
enum class Kind { kCallbacks, kPassed, kOneWay, kChains };

struct Round {
    bool ok = false;
    uint64_t calls = 0;  // every call the round made or caused, nested ones included
};

Round callbackRound(const sp<IBinder>& a, std::mt19937& random) {
    // A new callback each time: it leaves with the call and is dropped
    // once the service lets go of it.
    const int32_t depth = static_cast<int32_t>(random() % 3 + 1);
    const auto token = static_cast<int32_t>(random() & INT32_MAX);
    Parcel data;
    Parcel reply;
    data.writeStrongBinder(sp<Callback>::make(a));
    data.writeInt32(depth);
    data.writeInt32(token);
    const bool ok =
        a->sendTransaction(kBounce, data, &reply, 0) == OK && isDescent(reply, depth + 1, token);
    return {ok, static_cast<uint64_t>(depth) + 1};
}

Round passedRound(const sp<IBinder>& a) {
    Parcel reply;
    if (a->sendTransaction(kHandOut, Parcel(), &reply, 0) != OK) {
        return {false, 1};
    }
    const sp<IBinder> counter = binderFrom(reply);
    const bool ok = counter != nullptr && countInOrder(counter, kCallsOnPassed, 0);
    return {ok, 3 + kCallsOnPassed};  // the hand-out, its call to b, the calls, the total
}

// A burst to a counter of a, or to one of b that a passed on (an attached
// connection), in turn.
Round oneWayRound(const sp<IBinder>& a, bool passedOn) {
    Parcel reply;
    if (a->sendTransaction(passedOn ? kHandOut : kSink, Parcel(), &reply, 0) != OK) {
        return {false, 1};
    }
    const sp<IBinder> counter = binderFrom(reply);
    const bool ok = counter != nullptr && countInOrder(counter, kBurst, FLAG_ONEWAY);
    return {ok, kBurst};
}

Round chainRound(const sp<IBinder>& a, std::mt19937& random) {
    const int32_t depth = static_cast<int32_t>(random() % 3 + 3);  // a -> b -> a -> b at least
    const auto token = static_cast<int32_t>(random() & INT32_MAX);
    Parcel data;
    Parcel reply;
    data.writeInt32(depth);
    data.writeInt32(token);
    const bool ok =
        a->sendTransaction(kChain, data, &reply, 0) == OK && isDescent(reply, depth + 1, token);
    return {ok, static_cast<uint64_t>(depth) + 1};
}

struct KindNames {
    Kind kind;
    const char* rounds;  // counted when checked
    const char* calls;
    const char* broken;
};
constexpr KindNames kKinds[] = {
    {Kind::kCallbacks, "mix: callback chains answered and checked", "mix: calls in callback chains",
     "broken: mix callback chains failed or answered wrong"},
    {Kind::kPassed, "mix: references passed on, used and dropped",
     "mix: calls for references passed on", "broken: mix references passed on failed"},
    {Kind::kOneWay, "mix: one-way bursts counted in order", "mix: one-way calls counted in order",
     "broken: mix one-way calls lost, repeated or out of order"},
    {Kind::kChains, "mix: chains a->b->a->b answered and checked", "mix: calls in chains",
     "broken: mix chains failed or answered wrong"},
};

Round runRound(const KindNames& kind, const sp<IBinder>& a, std::mt19937& random, uint64_t round) {
    switch (kind.kind) {
        case Kind::kCallbacks:
            return callbackRound(a, random);
        case Kind::kPassed:
            return passedRound(a);
        case Kind::kOneWay:
            return oneWayRound(a, round % 2 == 1);
        case Kind::kChains:
            return chainRound(a, random);
    }
    return {};
}

sp<IBinder> lookUpMix(const std::string& path, const char* name) {
    return lookUpService(path, String16(name));
}

// Asks a service how many counters it still holds; -1 when it cannot answer.
int32_t liveCountersOf(const sp<IBinder>& service) {
    Parcel reply;
    int32_t live = -1;
    if (service->sendTransaction(kLiveCounters, Parcel(), &reply, 0) != OK ||
        reply.readInt32(&live) != OK) {
        return -1;
    }
    return live;
}

struct Readings {
    Usage a, b, client;
};

Readings readAll(pid_t pidA, pid_t pidB) {
    return {usageOf(pidA), usageOf(pidB), usageOf(getpid())};
}

bool sameDescriptors(const Readings& one, const Readings& other) {
    return one.a.descriptors == other.a.descriptors && one.b.descriptors == other.b.descriptors &&
           one.client.descriptors == other.client.descriptors;
}

bool backTo(const Readings& now, const Readings& before) {
    return now.a.descriptors <= before.a.descriptors && now.b.descriptors <= before.b.descriptors &&
           now.client.descriptors <= before.client.descriptors;
}

// Waits, up to a bound, until both services hold no counter and the
// descriptors of the three processes are back to `before` (or, with no
// `before`, have stopped changing): what the callers dropped is closed as
// each process sees the hang-up, after the calls themselves are answered.
// What is still over then is for the caller to judge.
Readings settle(const sp<IBinder>& a, const sp<IBinder>& b, pid_t pidA, pid_t pidB,
                const Readings* before) {
    const Clock::time_point deadline = Clock::now() + kSettleBound;
    Readings now = readAll(pidA, pidB);
    int unchanged = 0;
    while (Clock::now() < deadline) {
        const bool countersGone = liveCountersOf(a) == 0 && liveCountersOf(b) == 0;
        if (countersGone && (before != nullptr ? backTo(now, *before) : unchanged >= 5)) {
            break;
        }
        std::this_thread::sleep_for(10ms);
        const Readings next = readAll(pidA, pidB);
        unchanged = sameDescriptors(next, now) ? unchanged + 1 : 0;
        now = next;
    }
    return now;
}

std::string ownProgram() {
    char path[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return std::string(path, size > 0 ? static_cast<size_t>(size) : 0);
}

}  // namespace

int serveMix(const std::string& role) {
    if (role != "a" && role != "b") {
        return 2;
    }
    const bool isA = role == "a";
    ServiceHost host;
    host.setMaxThreads(kMixHandlers);
    if (host.connect() != OK ||
        host.addService(String16(isA ? kNameA : kNameB),
                        sp<MixService>::make(isA ? kNameB : kNameA)) != OK) {
        return 1;
    }
    return host.serve() == OK ? 0 : 1;
}

void runMix(const Options& options, const Platform& platform, MixResult* result) {
    Tally& tally = result->tally;
    const std::string self = ownProgram();
    Child serviceA({self, "--mix-service", "a"}, platform.socketPath);
    Child serviceB({self, "--mix-service", "b"}, platform.socketPath);
    const sp<IBinder> a = lookUpMix(platform.socketPath, kNameA);
    const sp<IBinder> b = lookUpMix(platform.socketPath, kNameB);
    if (a == nullptr || b == nullptr) {
        tally.add("broken: mix services did not start");
        return;
    }

    // Each thread of a kind shares its reference to a with one other.
    const size_t threadCount = std::size(kKinds) * kThreadsPerKind;
    result->clientThreads = threadCount;
    result->handlersPerService = kMixHandlers;
    std::vector<sp<IBinder>> references(threadCount / 2);
    for (sp<IBinder>& reference : references) {
        reference = lookUpMix(platform.socketPath, kNameA);
        if (reference == nullptr) {
            tally.add("broken: mix lookups of a live service failed");
            return;
        }
    }
    // Phases: warmed up; go; done; may end (after the readings).
    std::barrier phase(static_cast<ptrdiff_t>(threadCount + 1));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            const KindNames& kind = kKinds[t / kThreadsPerKind];
            const sp<IBinder>& reference = references[t / 2];
            std::mt19937 random(static_cast<uint32_t>(t + 7));
            uint64_t round = 0;
            for (; round < kWarmUpRounds; ++round) {
                if (!runRound(kind, reference, random, round).ok) {
                    tally.add(kind.broken);
                }
            }
            phase.arrive_and_wait();
            phase.arrive_and_wait();
            const Clock::time_point end = Clock::now() + options.mixSeconds;
            uint64_t rounds = 0;
            uint64_t calls = 0;
            for (; Clock::now() < end; ++round) {
                const Round done = runRound(kind, reference, random, round);
                if (done.ok) {
                    ++rounds;
                    calls += done.calls;
                } else {
                    tally.add(kind.broken);
                }
            }
            tally.add(kind.rounds, rounds);
            tally.add(kind.calls, calls);
            phase.arrive_and_wait();
            phase.arrive_and_wait();
        });
    }
    phase.arrive_and_wait();
    const Readings before = settle(a, b, serviceA.pid(), serviceB.pid(), nullptr);
    const Clock::time_point start = Clock::now();
    phase.arrive_and_wait();
    phase.arrive_and_wait();
    result->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Readings after = settle(a, b, serviceA.pid(), serviceB.pid(), &before);
    result->serviceABefore = before.a;
    result->serviceBBefore = before.b;
    result->clientBefore = before.client;
    result->serviceAAfter = after.a;
    result->serviceBAfter = after.b;
    result->clientAfter = after.client;
    const int32_t leftInA = liveCountersOf(a);
    const int32_t leftInB = liveCountersOf(b);
    if (leftInA < 0 || leftInB < 0) {
        tally.add("broken: mix services stopped answering");
    }
    result->countersLeft = std::max(leftInA, 0) + std::max(leftInB, 0);
    phase.arrive_and_wait();
    for (std::thread& thread : threads) {
        thread.join();
    }
    result->servicesRunning = serviceA.running() && serviceB.running();
}

}  // namespace quorlin::load
