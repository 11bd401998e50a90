// Calls through the library, many in one run: every reply right, and no
// descriptor or memory kept by the caller, the service or the manager.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "load.h"
#include "quorlin/ipc.h"

namespace quorlin::load {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each caller thread gets its own binder from a separate lookup.
constexpr size_t kCallers = 4;
constexpr size_t kWarmUpCalls = 2000;

// Runs in the forked child. _exit keeps it from returning into the parent's code or running its
// destructors.
[[noreturn]] void serveEcho(const std::string& path) {
    ServiceHost host;
    if (host.connect(path) != OK ||
        host.addService(String16("load.soak"), sp<EchoService>::make()) != OK) {
        _exit(1);
    }
    _exit(host.serve() == OK ? 0 : 1);
}

// `count` calls, each with its own values, each reply checked.
void call(const sp<IBinder>& binder, size_t first, size_t count, uint64_t* wrong,
          uint64_t* failed) {
    for (size_t i = first; i < first + count; ++i) {
        Parcel data;
        data.writeInt32(static_cast<int32_t>(i));
        data.writeString16(u"soak");
        Parcel reply;
        // The codes run from 1 to 1000: i = 2345 gives code 346.
        const uint32_t code = static_cast<uint32_t>(i % 1000 + 1);
        if (binder->sendTransaction(code, data, &reply, 0) != OK) {
            ++*failed;
        } else if (!isEchoOf(reply, code, data)) {
            ++*wrong;
        }
    }
}

}  // namespace

// Forks the echo service, looks it up once per caller, and warms up. It then reads usage, spreads
// options.calls over the callers, and reads usage again to compare.
void runSoak(const Options& options, const Platform& platform, SoakResult* result) {
    // Forked while this process has no other thread.
    const pid_t service = fork();
    // serveEcho never returns, so the child stops here.
    if (service == 0) {
        serveEcho(platform.socketPath);
    }
    std::vector<sp<IBinder>> binders;
    for (size_t i = 0; i < kCallers; ++i) {
        binders.push_back(lookUpService(platform.socketPath, String16("load.soak")));
        // Any failed lookup counts every call as failed, and the service is killed and reaped.
        if (binders.back() == nullptr) {
            result->failedCalls = options.calls;
            kill(service, SIGKILL);
            waitpid(service, nullptr, 0);
            return;
        }
    }
    // Buffers and caches reach their working size before the first reading.
    uint64_t wrong = 0;
    uint64_t failed = 0;
    // Warm-up errors are added to the totals at the end.
    call(binders.front(), 0, kWarmUpCalls, &wrong, &failed);
    result->clientBefore = usageOf(getpid());
    result->serviceBefore = usageOf(service);
    result->managerBefore = usageOf(platform.manager.pid());

    std::vector<uint64_t> wrongs(kCallers);
    std::vector<uint64_t> failures(kCallers);
    const size_t share = options.calls / kCallers;
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> callers;
    for (size_t c = 0; c < kCallers; ++c) {
        // The last caller takes the remainder. With 10 calls the share is 2: callers start at 0, 2
        // and 4 with 2 calls each, and the last starts at 6 with 10 - 6 = 4.
        const size_t count = c + 1 == kCallers ? options.calls - share * c : share;
        callers.emplace_back(
            [&, c, count] { call(binders[c], share * c, count, &wrongs[c], &failures[c]); });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result->clientAfter = usageOf(getpid());
    result->serviceAfter = usageOf(service);
    result->managerAfter = usageOf(platform.manager.pid());

    result->calls = options.calls;
    for (size_t c = 0; c < kCallers; ++c) {
        result->wrongReplies += wrongs[c];
        result->failedCalls += failures[c];
    }
    result->wrongReplies += wrong;
    result->failedCalls += failed;
    // Covers only the timed calls; the warm-up is outside `start`.
    result->callsPerSecond = static_cast<double>(options.calls) / seconds;
    // The references are dropped before the service is killed.
    binders.clear();
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
}

}  // namespace quorlin::load
