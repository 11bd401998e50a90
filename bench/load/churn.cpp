// Many clients looking up and calling services that come and go: no lookup
// of a live name fails, no call to a live service fails, every reply is
// right, and no name outlives the connection that registered it.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <random>
#include <thread>

#include "faults.h"
#include "load.h"
#include "quorlin/ipc.h"

namespace quorlin::load {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxSlots = 1024;
// How long a name may linger after its connection closed before it counts
// as having outlived its owner.
constexpr auto kReleaseBound = 2s;

// Shared between this process and the one running the services. A slot's
// generation is odd while its name is registered and served, and turns
// even before the service stops; a client that reads the same odd
// generation before and after a request knew the name live throughout.
struct SharedState {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> registrations{0};
    std::atomic<uint64_t> refusedRegistrations{0};
    std::atomic<uint64_t> lateReleases{0};
    std::atomic<uint64_t> connectFailures{0};
    std::atomic<uint64_t> generations[kMaxSlots];
};

SharedState* makeSharedState() {
    void* memory = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    auto* state = new (memory) SharedState;
    for (auto& generation : state->generations) {
        generation = 0;
    }
    return state;
}

String16 slotName(size_t slot) {
    char name[32];
    std::snprintf(name, sizeof(name), "load.svc%03zu", slot);
    return String16(name);
}

bool isLive(uint64_t generation) {
    return generation % 2 == 1;
}

// Waits until the manager no longer knows `name`; false past the bound.
bool waitUntilReleased(const std::string& path, const String16& name) {
    sp<SocketServiceManager> observer;
    const Clock::time_point deadline = Clock::now() + kReleaseBound;
    while (Clock::now() < deadline) {
        sp<IBinder> binder;
        if ((observer == nullptr || !observer->connected()) &&
            SocketServiceManager::connect(path, &observer) != OK) {
            return false;
        }
        if (observer->lookupService(name, &binder) == NAME_NOT_FOUND) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// One service name, registered, served for a while, then left, again and
// again; each time on a new connection.
void runSlot(size_t slot, const std::string& path, SharedState& shared) {
    std::mt19937 random(static_cast<uint32_t>(slot * 7919 + 1));
    const String16 name = slotName(slot);
    const sp<EchoService> echo = sp<EchoService>::make();
    while (!shared.stop) {
        {
            ServiceHost host;
            if (host.connect(path) != OK) {
                ++shared.connectFailures;
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (host.addService(name, echo) != OK) {
                ++shared.refusedRegistrations;  // the name outlived its last owner
                continue;
            }
            ++shared.registrations;
            ++shared.generations[slot];
            std::thread serving([&host] { host.serve(); });
            const auto until = Clock::now() + std::chrono::milliseconds(20 + random() % 180);
            while (Clock::now() < until && !shared.stop) {
                std::this_thread::sleep_for(5ms);
            }
            ++shared.generations[slot];
            host.stop();
            serving.join();
        }  // the connection closes here, and the name must leave with it
        if (!waitUntilReleased(path, name)) {
            ++shared.lateReleases;
        }
    }
}

[[noreturn]] void runServices(size_t count, const std::string& path, SharedState& shared) {
    std::vector<std::thread> slots;
    for (size_t slot = 0; slot < count; ++slot) {
        slots.emplace_back([slot, &path, &shared] { runSlot(slot, path, shared); });
    }
    for (std::thread& thread : slots) {
        thread.join();
    }
    _exit(0);
}

// What one worker saw; merged into the tally at the end.
struct WorkerCounts {
    uint64_t operations[2] = {0, 0};  // without and with faults
    uint64_t lookups = 0;
    uint64_t callsOk = 0;
    uint64_t notFoundWhileLeaving = 0;
    uint64_t deadWhileLeaving = 0;
    uint64_t liveLookupFailures = 0;
    uint64_t liveCallFailures = 0;
    uint64_t wrongReplies = 0;
    uint64_t otherFailures = 0;
};

// One lookup of a random slot and one call on what it gave, checked
// against the slot's generation.
void operate(SocketServiceManager& client, size_t services, const SharedState& shared,
             std::mt19937& random, WorkerCounts& counts) {
    const size_t slot = random() % services;
    const uint64_t before = shared.generations[slot];
    sp<IBinder> binder;
    const status_t looked = client.lookupService(slotName(slot), &binder);
    const uint64_t after = shared.generations[slot];
    ++counts.lookups;
    if (looked == NAME_NOT_FOUND) {
        (isLive(before) && before == after ? counts.liveLookupFailures
                                           : counts.notFoundWhileLeaving)++;
        return;
    }
    if (looked != OK) {
        ++counts.otherFailures;
        return;
    }
    const uint32_t code = random() % 1000 + 1;
    Parcel data;
    data.writeInt32(static_cast<int32_t>(random()));
    data.writeString16(u"load call");
    Parcel reply;
    const status_t called = binder->sendTransaction(code, data, &reply, 0);
    if (called == OK) {
        (isEchoOf(reply, code, data) ? counts.callsOk : counts.wrongReplies)++;
    } else if (called == DEAD_OBJECT) {
        (isLive(before) && shared.generations[slot] == before ? counts.liveCallFailures
                                                              : counts.deadWhileLeaving)++;
    } else {
        ++counts.otherFailures;
    }
}

void mergeCounts(const WorkerCounts& counts, Tally& tally) {
    tally.add("lookups", counts.lookups);
    tally.add("calls answered and checked", counts.callsOk);
    tally.add("lookups of a name just leaving", counts.notFoundWhileLeaving);
    tally.add("calls to a service just leaving", counts.deadWhileLeaving);
    tally.add("broken: lookups of a live name failed", counts.liveLookupFailures);
    tally.add("broken: calls to a live service failed", counts.liveCallFailures);
    tally.add("broken: wrong replies", counts.wrongReplies);
    tally.add("broken: other failures", counts.otherFailures);
}

}  // namespace

void runChurn(const Options& options, const Platform& platform, ChurnResult* result) {
    SharedState* shared = makeSharedState();
    if (shared == nullptr || options.services > kMaxSlots) {
        result->tally.add("broken: cannot set up the run");
        return;
    }
    // The services run in a process of their own, forked before any thread.
    const pid_t servicesPid = fork();
    if (servicesPid == 0) {
        runServices(options.services, platform.socketPath, *shared);
    }

    // Every client makes one request, so that the manager holds them all.
    std::vector<sp<SocketServiceManager>> clients(options.clients);
    for (sp<SocketServiceManager>& client : clients) {
        sp<IBinder> none;
        if (SocketServiceManager::connect(platform.socketPath, &client) != OK ||
            client->lookupService(String16("load.none"), &none) != NAME_NOT_FOUND) {
            result->tally.add("broken: a client could not connect");
            shared->stop = true;
            waitpid(servicesPid, nullptr, 0);
            return;
        }
    }
    result->connectionsHeld = options.clients;

    std::atomic<bool> faultsOn{false};
    std::atomic<bool> done{false};
    std::thread monitor([&] {
        while (!done) {
            const Usage usage = usageOf(platform.manager.pid());
            result->peakManagerDescriptors =
                std::max(result->peakManagerDescriptors, usage.descriptors);
            result->peakManagerResidentKb =
                std::max(result->peakManagerResidentKb, usage.residentKb);
            std::this_thread::sleep_for(50ms);
        }
    });

    const Clock::time_point start = Clock::now();
    const Clock::time_point halfway = start + options.churnSeconds / 2;
    const Clock::time_point end = start + options.churnSeconds;
    std::vector<WorkerCounts> counts(options.workers);
    std::vector<std::thread> workers;
    for (size_t w = 0; w < options.workers; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(static_cast<uint32_t>(w + 100));
            // Each worker takes its own share of the clients in turn.
            for (size_t i = w; Clock::now() < end; i += options.workers) {
                SocketServiceManager& client = *clients[i % clients.size()];
                const bool withFaults = faultsOn;
                operate(client, options.services, *shared, random, counts[w]);
                ++counts[w].operations[withFaults ? 1 : 0];
            }
        });
    }
    std::this_thread::sleep_until(halfway);
    faultsOn = true;
    {
        FaultInjector faults(options, platform, result->tally);
        while (Clock::now() < end) {
            faults.injectNext();
        }
        result->faultsSurvived = faults.survived();
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    uint64_t operations[2] = {0, 0};
    for (const WorkerCounts& count : counts) {
        mergeCounts(count, result->tally);
        operations[0] += count.operations[0];
        operations[1] += count.operations[1];
    }
    const double half = std::chrono::duration<double>(options.churnSeconds).count() / 2;
    result->operationsPerSecond = static_cast<double>(operations[0]) / half;
    result->operationsPerSecondWithFaults = static_cast<double>(operations[1]) / half;

    shared->stop = true;
    waitpid(servicesPid, nullptr, 0);
    result->tally.add("service registrations", shared->registrations);
    result->tally.add("broken: registrations refused (a name outlived its owner)",
                      shared->refusedRegistrations);
    result->tally.add("broken: names not released within 2 s", shared->lateReleases);
    result->tally.add("broken: service could not connect", shared->connectFailures);

    // Every service is gone now, and so must every name be.
    Vector<String16> names;
    const sp<SocketServiceManager>& lister = clients.front();
    const bool listed = lister->listServices(&names) == OK;
    if (!listed) {
        result->tally.add("broken: the names could not be listed");
    }
    const Clock::time_point deadline = Clock::now() + kReleaseBound;
    while (listed && !names.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        lister->listServices(&names);
    }
    result->tally.add("broken: names left after their owners", names.size());
    clients.clear();
    done = true;
    monitor.join();
    munmap(shared, sizeof(SharedState));
}

}  // namespace quorlin::load
