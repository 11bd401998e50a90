// quorlin-load: the platform under many clients, churning services, faults
// from bad peers, and a long run of calls. Every check is counted; the run
// fails when any promise is broken. Bounded in count and time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quorlin/parcel.h"
#include "quorlin/service.h"

namespace quorlin::load {

struct Options {
    std::string binFolder;  // where quorlin-servicemanager and quorlin-echo are
    size_t clients = 1000;
    size_t services = 100;
    size_t workers = 16;
    std::chrono::seconds churnSeconds{20};  // the second half with faults
    size_t calls = 100000;
    std::chrono::seconds mixSeconds{8};  // callbacks, references passed on, one-way, chains
};

// What another process is holding, from /proc.
struct Usage {
    size_t descriptors = 0;
    size_t residentKb = 0;
    size_t anonymousKb = 0;  // the part of residentKb that is not mapped from files
};
Usage usageOf(pid_t pid);

// A program of the platform run as a child, killed when this goes.
class Child {
  public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::string& socketPath);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();
    pid_t pid() const { return mPid; }
    bool running();
    void kill(int signal);
    // Waits up to `timeout`; false when it is still running.
    bool wait(std::chrono::milliseconds timeout);

  private:
    pid_t mPid = -1;
};

// The manager started on a private socket path for the whole run.
struct Platform {
    std::string folder;
    std::string socketPath;
    Child manager;
};
bool startPlatform(const Options& options, Platform* platform);

// The service registered as `name` at the manager at `path`, looked up
// again until it is there, up to 5 s; null past that.
sp<IBinder> lookUpService(const std::string& path, const String16& name);

// An echo: the code as an int32, then everything it was sent.
class EchoService : public Service {
  public:
    EchoService() : Service(String16("load.IEcho")) {}
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                           const CallerIdentity& caller) override;
};
// Whether `reply` is exactly what EchoService answers to `code` and `data`.
bool isEchoOf(const Parcel& reply, uint32_t code, const Parcel& data);

// Counters shared by threads, printed at the end in this order.
class Tally {
  public:
    void add(const std::string& name, uint64_t count = 1);
    uint64_t get(const std::string& name) const;
    std::map<std::string, uint64_t> all() const;

  private:
    mutable std::mutex mLock;
    std::map<std::string, uint64_t> mCounts;
};

struct ChurnResult {
    size_t peakManagerDescriptors = 0;
    size_t peakManagerResidentKb = 0;
    size_t connectionsHeld = 0;
    double operationsPerSecond = 0;            // lookup and call, without faults
    double operationsPerSecondWithFaults = 0;  // the same, while bad peers act
    uint64_t faultsSurvived = 0;
    Tally tally;  // violations are the counters named "broken: ..."
};
void runChurn(const Options& options, const Platform& platform, ChurnResult* result);

struct SoakResult {
    uint64_t calls = 0;
    uint64_t wrongReplies = 0;
    uint64_t failedCalls = 0;
    double callsPerSecond = 0;
    Usage clientBefore, clientAfter;
    Usage serviceBefore, serviceAfter;
    Usage managerBefore, managerAfter;
};
void runSoak(const Options& options, const Platform& platform, SoakResult* result);

// Descriptors a process of the mix may hold after it more than after its
// warm-up: 3. The readings are taken with the same references held and no
// call under way; what may still come is the eventfd a library thread
// makes at its first wait on a call of its own, for a thread of a pool
// (2 handlers and the one that waits for callers) that happened to make
// none in the warm-up. A dropped reference kept would show thousands.
constexpr size_t kMixDescriptorSlack = 3;

struct MixResult {
    size_t clientThreads = 0;
    size_t handlersPerService = 0;
    double seconds = 0;
    Usage serviceABefore, serviceAAfter;
    Usage serviceBBefore, serviceBAfter;
    Usage clientBefore, clientAfter;  // this process, which serves the callbacks
    int32_t countersLeft = 0;         // objects the services still hold for dropped references
    bool servicesRunning = false;     // neither crashed
    Tally tally;                      // violations are the counters named "broken: ..."
};
void runMix(const Options& options, const Platform& platform, MixResult* result);
// The mix's service "a" or "b", registered with the manager at
// $QUORLIN_SERVICE_MANAGER: what quorlin-load --mix-service ROLE runs.
int serveMix(const std::string& role);

}  // namespace quorlin::load
