// quorlin-bench-references: what references cost and promise, measured on
// whole processes: calls side by side on one reference, bounded calls,
// chains that call back, one-way order, descriptors per reference, death
// notices, fairness between users and the bytes one user may make a
// service hold.
//   quorlin-bench-references [--rounds N]
// Starts a private manager and the services it needs (this program again,
// in the roles below), and prints one line per figure:
//   FIGURE<TAB>VALUE<TAB>TARGET<TAB>MET (yes or no)
// and "note<TAB>TEXT" lines. A target not met is a figure, not a failure:
// it exits 0 once everything has been measured. Timed figures are the
// median of N rounds (3 unless told), calls out of order the most in any.
// The roles, each started by the benchmark itself:
//   serve NAME THREADS HOSTS   HOSTS service hosts (NAME, or NAME.0 ...)
//                              with THREADS handlers each; prints "ready"
//   callers NAME COUNT MS      COUNT threads, each on a reference of its
//                              own, calling a MS-long call without end
//   partial NAME COUNT         COUNT connections, each sending all but one
//                              byte of the largest call; prints "ready N",
//                              N: the connections still open
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "ipc_limits.h"
#include "quorlin/ipc.h"
#include "quorlin/service.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// The benchmark service's calls.
enum Code : uint32_t {
    kSleep = 1,         // int32 ms: sleeps that long
    kCallBack = 2,      // binder: calls it with kInvoke and answers what it answered
    kLeaf = 3,          // answers at once
    kSequence = 4,      // one-way, int32 n: one of a numbered series
    kSeriesEnd = 5,     // -> int32 arrived, int32 out of order; starts a new series
    kMake = 6,          // int32 n: answers n new objects, or fails
    kInvoke = 7,        // what a caller's callback is called with
    kLive = 8,          // -> int32: the objects kMake made that are alive
    kHold = 9,          // binders: keeps every one sent
    kLetGo = 10,        // lets go of what kHold kept
    kDescriptors = 11,  // -> int32: the descriptors the service's process holds
};

size_t openDescriptors();

// A bound on calls that should end at once, so that a figure that is not
// met is printed instead of waited for.
constexpr auto kGiveUp = 20s;

// ---- The roles -------------------------------------------------------------

std::atomic<int32_t> gLiveTokens{0};

class Token : public Service {
  public:
    Token() : Service(String16("bench.IToken")) { ++gLiveTokens; }
    ~Token() override { --gLiveTokens; }
    status_t onTransaction(uint32_t, const Parcel&, Parcel*, uint32_t,
                           const CallerIdentity&) override {
        return OK;
    }
};

class BenchService : public Service {
  public:
    BenchService() : Service(String16("bench.IReferences")) {}

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                           const CallerIdentity&) override {
        switch (code) {
            case kSleep:
                std::this_thread::sleep_for(std::chrono::milliseconds(data.readInt32()));
                return OK;
            case kCallBack: {
                sp<IBinder> callback;
                if (const status_t status = data.readStrongBinder(&callback); status != OK) {
                    return status;
                }
                Parcel none, answer;
                return callback->sendTransaction(kInvoke, none, &answer, 0);
            }
            case kLeaf:
                return OK;
            case kSequence: {
                const int32_t number = data.readInt32();
                std::lock_guard lock(mSeriesLock);
                ++mArrived;
                if (number < mHighest) {
                    ++mOutOfOrder;
                }
                mHighest = std::max(mHighest, number);
                return OK;
            }
            case kSeriesEnd: {
                std::lock_guard lock(mSeriesLock);
                reply->writeInt32(mArrived);
                reply->writeInt32(mOutOfOrder);
                mArrived = mOutOfOrder = 0;
                mHighest = -1;
                return OK;
            }
            case kMake:
                for (int32_t i = data.readInt32(); i > 0; --i) {
                    if (const status_t status = reply->writeStrongBinder(sp<Token>::make());
                        status != OK) {
                        return status;
                    }
                }
                return OK;
            case kLive:
                return reply->writeInt32(gLiveTokens.load());
            case kHold: {
                sp<IBinder> binder;
                std::lock_guard lock(mSeriesLock);
                while (data.readStrongBinder(&binder) == OK) {
                    mHeld.push_back(binder);
                }
                return OK;
            }
            case kLetGo: {
                std::vector<sp<IBinder>> held;
                {
                    std::lock_guard lock(mSeriesLock);
                    held.swap(mHeld);
                }
                return OK;
            }
            case kDescriptors:
                return reply->writeInt32(static_cast<int32_t>(openDescriptors()));
            default:
                return UNKNOWN_TRANSACTION;
        }
    }

  private:
    std::mutex mSeriesLock;
    int32_t mArrived = 0;
    int32_t mOutOfOrder = 0;
    int32_t mHighest = -1;
    std::vector<sp<IBinder>> mHeld;
};

int serve(const std::string& name, size_t threads, int hostCount) {
    std::vector<std::unique_ptr<ServiceHost>> hosts;
    for (int i = 0; i < hostCount; ++i) {
        // An object per host: one object under several names is one
        // reference to its callers, and all their calls would go to the
        // first host's connection.
        const sp<BenchService> service = sp<BenchService>::make();
        auto host = std::make_unique<ServiceHost>();
        host->setMaxThreads(threads);
        const std::string hostName = hostCount == 1 ? name : name + "." + std::to_string(i);
        if (host->connect() != OK || host->addService(String16(hostName), service) != OK) {
            std::fprintf(stderr, "quorlin-bench-references: cannot serve %s\n", hostName.c_str());
            return 1;
        }
        hosts.push_back(std::move(host));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::thread> serving;
    for (auto& host : hosts) {
        serving.emplace_back([&host] { host->serve(); });
    }
    for (std::thread& thread : serving) {
        thread.join();
    }
    return 0;
}

sp<SocketServiceManager> connectManager() {
    sp<SocketServiceManager> manager;
    if (SocketServiceManager::connect(ipc::serviceManagerPath(), &manager) != OK) {
        return nullptr;
    }
    return manager;
}

// Asks again while the service has too many connections not yet taken
// (WOULD_BLOCK), as a loaded machine may leave it for a moment.
sp<IBinder> lookUp(const sp<SocketServiceManager>& manager, const std::string& name) {
    sp<IBinder> binder;
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        const status_t status =
            manager == nullptr ? DEAD_OBJECT : manager->lookupService(String16(name), &binder);
        if (status == OK) {
            return binder;
        }
        if (status != WOULD_BLOCK || Clock::now() > deadline) {
            return nullptr;
        }
        std::this_thread::sleep_for(1ms);
    }
}

status_t callSleep(const sp<IBinder>& binder, int32_t ms,
                   std::chrono::milliseconds bound = kNoTimeout) {
    Parcel data, reply;
    data.writeInt32(ms);
    return binder->sendTransaction(kSleep, data, &reply, 0, bound);
}

// Keeps a service busy: each thread calls on a reference of its own, one
// call after another, until the process is killed.
int callers(const std::string& name, int count, int32_t ms) {
    const sp<SocketServiceManager> manager = connectManager();
    std::vector<sp<IBinder>> references;
    for (int i = 0; i < count; ++i) {
        if (sp<IBinder> binder = lookUp(manager, name); binder != nullptr) {
            references.push_back(binder);
        }
    }
    std::vector<std::thread> threads;
    for (const sp<IBinder>& binder : references) {
        threads.emplace_back([binder, ms] {
            while (callSleep(binder, ms) == OK) {
            }
        });
    }
    std::printf("ready %zu\n", references.size());
    std::fflush(stdout);
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}

// A connection of our own to `name`, from a lookup written by hand: the
// raw socket, to send part of a frame on.
ipc::UniqueFd rawConnection(int manager, ipc::FrameReceiver& receiver, const std::string& name) {
    Parcel request;
    request.writeString16(String16(name));
    const ipc::FrameHeader header{static_cast<uint32_t>(request.dataSize()),
                                  static_cast<uint16_t>(ipc::FrameType::kLookup), 0};
    std::vector<uint8_t> bytes(sizeof(header) + request.dataSize());
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), request.data(), request.dataSize());
    ipc::Frame frame;
    if (send(manager, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()) ||
        ipc::receiveFrameBlocking(manager, receiver, &frame) != OK) {
        return ipc::UniqueFd();
    }
    return frame.takeFd();
}

bool sendAll(int socket, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(socket, bytes, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Each connection sends the header of the largest call and all of its
// payload but the last byte, so the service holds what came and waits for
// the rest.
int partialCalls(const std::string& name, int count) {
    ipc::UniqueFd manager;
    if (ipc::connectUnix(ipc::serviceManagerPath(), &manager) != 0) {
        return 1;
    }
    ipc::FrameReceiver receiver(ipc::kMaxManagerReply);
    const ipc::FrameHeader header{static_cast<uint32_t>(ipc::kMaxCallPayload),
                                  static_cast<uint16_t>(ipc::FrameType::kTransaction), 0};
    std::vector<uint8_t> frame(sizeof(header) + ipc::kMaxCallPayload - 1, 0);
    std::memcpy(frame.data(), &header, sizeof(header));
    const ipc::CallHeader call{kLeaf, 0, 1, 0};
    std::memcpy(frame.data() + sizeof(header), &call, sizeof(call));
    std::vector<ipc::UniqueFd> open;
    for (int i = 0; i < count; ++i) {
        ipc::UniqueFd connection = rawConnection(manager.get(), receiver, name);
        if (!connection.valid()) {
            continue;
        }
        // A service that closes the connection ends the send; one that
        // stops reading must not hold this one forever.
        const timeval bound{5, 0};
        setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
        if (sendAll(connection.get(), frame.data(), frame.size())) {
            open.push_back(std::move(connection));
        }
    }
    // Wait until the service has read what it will read: a Unix socket's
    // unread bytes are charged to its sender until taken.
    const auto deadline = Clock::now() + 10s;
    for (bool unread = true; unread && Clock::now() < deadline;) {
        unread = false;
        for (const ipc::UniqueFd& connection : open) {
            int queued = 0;
            pollfd hangUp{connection.get(), POLLIN, 0};
            const bool closed = poll(&hangUp, 1, 0) > 0;
            if (!closed && ioctl(connection.get(), SIOCOUTQ, &queued) == 0 && queued > 0) {
                unread = true;
            }
        }
        if (unread) {
            std::this_thread::sleep_for(10ms);
        }
    }
    size_t stillOpen = 0;
    for (const ipc::UniqueFd& connection : open) {
        pollfd hangUp{connection.get(), POLLIN, 0};
        stillOpen += poll(&hangUp, 1, 0) == 0 ? 1 : 0;
    }
    std::printf("ready %zu\n", stillOpen);
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

// ---- The benchmark's own processes ----------------------------------------

std::string selfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output, when read
};

class Processes {
  public:
    Processes() {
        char pattern[] = "/tmp/quorlin-refbench.XXXXXX";
        mFolder = mkdtemp(pattern);
        // Other users' callers reach the manager's socket through it.
        chmod(mFolder.c_str(), 0755);
        mLog = mFolder + "/log";
    }
    ~Processes() {
        while (!mChildren.empty()) {
            end(mChildren.back());
            mChildren.pop_back();
        }
        std::filesystem::remove_all(mFolder);
    }

    const std::string& folder() const { return mFolder; }

    // Starts argv (as `uid` when it is not -1), killed if this process dies.
    Child start(const std::vector<std::string>& argv, uid_t uid = static_cast<uid_t>(-1)) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            return {};
        }
        std::vector<char*> args;
        for (const std::string& word : argv) {
            args.push_back(const_cast<char*>(word.c_str()));
        }
        args.push_back(nullptr);
        const int log = open(mLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], 1);
            dup2(log, 2);
            if (uid != static_cast<uid_t>(-1) &&
                (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
                _exit(127);
            }
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execv(args[0], args.data());
            _exit(127);
        }
        close(pipeFds[1]);
        close(log);
        mChildren.push_back({pid, pipeFds[0]});
        return mChildren.back();
    }

    // The first line the child writes, or "" when none comes within `bound`.
    static std::string firstLine(const Child& child, std::chrono::milliseconds bound = 30s) {
        std::string line;
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            pollfd readable{child.out, POLLIN, 0};
            if (poll(&readable, 1, 100) <= 0) {
                continue;
            }
            char c;
            if (read(child.out, &c, 1) != 1 || c == '\n') {
                return line;
            }
            line += c;
        }
        return line;
    }

    // A benchmark service in a process of its own; pid -1 when it did not start.
    Child service(const std::string& name, size_t threads, int hosts = 1) {
        Child child =
            start({selfPath(), "serve", name, std::to_string(threads), std::to_string(hosts)});
        if (firstLine(child) != "ready") {
            std::fprintf(stderr, "quorlin-bench-references: %s did not start; see %s\n",
                         name.c_str(), mLog.c_str());
            return {};
        }
        return child;
    }

    // Kills and reaps the child, once: its pid is not ours to signal after.
    void end(const Child& which) {
        for (Child& child : mChildren) {
            if (child.pid > 0 && child.pid == which.pid) {
                kill(child.pid, SIGKILL);
                waitpid(child.pid, nullptr, 0);
                close(child.out);
                child.pid = -1;
            }
        }
    }

  private:
    std::string mFolder;
    std::string mLog;
    std::vector<Child> mChildren;
};

// ---- Reporting -------------------------------------------------------------

void figure(const std::string& name, const std::string& value, const std::string& target,
            bool met) {
    std::printf("%s\t%s\t%s\t%s\n", name.c_str(), value.c_str(), target.c_str(),
                met ? "yes" : "no");
    std::fflush(stdout);
}

void note(const std::string& text) {
    std::printf("note\t%s\n", text.c_str());
    std::fflush(stdout);
}

std::string ms(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f ms", value);
    return text;
}

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

// The median of `rounds` runs of `measure`, which gives milliseconds, or
// a negative number when what it timed did not complete.
template <typename Measure>
double median(int rounds, Measure measure) {
    std::vector<double> runs;
    for (int i = 0; i < rounds; ++i) {
        const double run = measure();
        if (run < 0) {
            return run;
        }
        runs.push_back(run);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

size_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// ---- The figures -----------------------------------------------------------

// 8 threads, each a 400 ms call, on one reference to a service of 8 handlers.
void callsSideBySide(const sp<IBinder>& shared, int rounds) {
    const double wall = median(rounds, [&] {
        std::latch go(9);
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                go.arrive_and_wait();
                failed += callSleep(shared, 400, kGiveUp) == OK ? 0 : 1;
            });
        }
        go.arrive_and_wait();
        const auto start = Clock::now();
        for (std::thread& thread : threads) {
            thread.join();
        }
        const double elapsed = Millis(Clock::now() - start).count();
        return failed == 0 ? elapsed : -1.0;
    });
    figure("8 threads x 400 ms call, one reference, 8 handlers: wall time",
           wall < 0 ? "failed" : ms(wall), "< 1000 ms", wall >= 0 && wall < 1000);
}

// Calls per second that `threads` threads make on one reference in
// `seconds`, each call `code` with `data`.
double callsPerSecond(const sp<IBinder>& shared, int threads, uint32_t code, const Parcel& data,
                      std::chrono::milliseconds span) {
    std::atomic<long> calls{0};
    std::atomic<bool> failed{false};
    std::latch go(threads + 1);
    std::vector<std::thread> callers;
    Clock::time_point deadline;  // set before the callers pass the latch
    for (int i = 0; i < threads; ++i) {
        callers.emplace_back([&] {
            go.arrive_and_wait();
            while (Clock::now() < deadline) {
                Parcel reply;
                if (shared->sendTransaction(code, data, &reply, 0, kGiveUp) != OK) {
                    failed = true;
                    return;
                }
                ++calls;
            }
        });
    }
    deadline = Clock::now() + span;
    go.arrive_and_wait();
    for (std::thread& caller : callers) {
        caller.join();
    }
    return failed ? -1.0 : static_cast<double>(calls) * 1000.0 / static_cast<double>(span.count());
}

// 8 threads on one reference against one thread, with a handler that takes
// 1 ms and with the small echo call.
void throughputOnOneReference(const sp<IBinder>& shared) {
    struct Case {
        const char* what;
        uint32_t code;
        int32_t argument;
        double target;
    };
    for (const Case& row :
         {Case{"a 1 ms handler", kSleep, 1, 4.0}, Case{"the small call", kLeaf, 0, 1.6}}) {
        Parcel data;
        data.writeInt32(row.argument);
        const double one = callsPerSecond(shared, 1, row.code, data, 1000ms);
        const double eight = callsPerSecond(shared, 8, row.code, data, 1000ms);
        const double ratio = one > 0 && eight > 0 ? eight / one : 0;
        char value[64];
        std::snprintf(value, sizeof(value), "%.2fx (%.0f/s vs %.0f/s)", ratio, eight, one);
        char target[16];
        std::snprintf(target, sizeof(target), ">= %.1fx", row.target);
        figure(std::string("calls/s, 8 threads on one reference, 8 handlers, ") + row.what +
                   ": against 1 thread",
               value, target, ratio >= row.target);
    }
}

// A bounded call beside another thread's long call on the same reference.
void boundedBesideLong(const sp<IBinder>& shared, int rounds) {
    bool usableAfter = true;
    bool timedOut = true;
    const double toTimeout = median(rounds, [&] {
        std::thread longCall([&] { callSleep(shared, 1500); });
        // The long call is on its way before the bounded one starts.
        std::this_thread::sleep_for(50ms);
        const auto start = Clock::now();
        const status_t status = callSleep(shared, 1500, 200ms);
        const double elapsed = Millis(Clock::now() - start).count();
        timedOut = timedOut && status == TIMED_OUT;
        usableAfter = usableAfter && callSleep(shared, 0, kGiveUp) == OK;
        longCall.join();
        return elapsed;
    });
    figure("200 ms-bounded call beside a 1.5 s call, one reference: time to TIMED_OUT",
           timedOut ? ms(toTimeout) : "no TIMED_OUT", "<= 300 ms", timedOut && toTimeout <= 300);
    figure("then a call on the same reference succeeds", yesNo(usableAfter), "yes", usableAfter);
}

// Called by the service in the middle of a chain: calls the service again.
class Callback : public Service {
  public:
    explicit Callback(sp<IBinder> service)
        : Service(String16("bench.ICallback")), mService(std::move(service)) {}
    status_t onTransaction(uint32_t, const Parcel&, Parcel*, uint32_t,
                           const CallerIdentity&) override {
        Parcel none, reply;
        return mService->sendTransaction(kLeaf, none, &reply, 0, kGiveUp);
    }

  private:
    sp<IBinder> mService;
};

// `count` threads at once, each client -> service -> client -> service on
// references[i % size]; milliseconds, or -1 when one did not complete.
double chains(const std::vector<sp<IBinder>>& references, int count) {
    std::vector<sp<Callback>> callbacks;
    for (int i = 0; i < count; ++i) {
        callbacks.push_back(sp<Callback>::make(references[i % references.size()]));
    }
    std::latch go(count + 1);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            Parcel data, reply;
            data.writeStrongBinder(callbacks[i]);
            go.arrive_and_wait();
            failed += references[i % references.size()]->sendTransaction(kCallBack, data, &reply, 0,
                                                                         kGiveUp) == OK
                          ? 0
                          : 1;
        });
    }
    go.arrive_and_wait();
    const auto start = Clock::now();
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = Millis(Clock::now() - start).count();
    return failed == 0 ? elapsed : -1.0;
}

void chainsThatCallBack(const sp<SocketServiceManager>& manager, int rounds) {
    const sp<IBinder> narrow = lookUp(manager, "chain2");
    const double deep = median(rounds, [&] { return chains({narrow}, 16); });
    figure(
        "16 chains client->service->client->service at once, service of 2 handlers: all complete",
        yesNo(deep >= 0), "yes", deep >= 0);
    if (deep >= 0) {
        figure("  ... time", ms(deep), "", true);
    }
    std::vector<sp<IBinder>> own;
    for (int i = 0; i < 64; ++i) {
        own.push_back(lookUp(manager, "chain8"));
    }
    const double wide = median(rounds, [&] { return chains(own, 64); });
    figure("64 callers each passing a callback that calls back, 8 handlers: all complete",
           yesNo(wide >= 0), "yes", wide >= 0);
    if (wide >= 0) {
        figure("  ... time", ms(wide), "", true);
    }
}

// One-way calls numbered 0 to count-1 from one thread, over the given
// references in turn; how many arrived after a higher one, or -1 when not
// all arrived.
int outOfOrder(const std::vector<sp<IBinder>>& references, int count) {
    for (int i = 0; i < count; ++i) {
        Parcel data, none;
        data.writeInt32(i);
        references[i % references.size()]->sendTransaction(kSequence, data, &none, FLAG_ONEWAY);
    }
    const auto deadline = Clock::now() + kGiveUp;
    int arrived = 0;
    int late = 0;
    while (Clock::now() < deadline) {
        // A two-way call on each reference runs after its one-way calls.
        for (const sp<IBinder>& reference : references) {
            Parcel none, reply;
            reference->sendTransaction(kLeaf, none, &reply, 0);
        }
        Parcel none, reply;
        if (references[0]->sendTransaction(kSeriesEnd, none, &reply, 0) != OK) {
            return -1;
        }
        arrived += reply.readInt32();
        late += reply.readInt32();
        if (arrived >= count) {
            return late;
        }
    }
    return -1;
}

// The most out of order in `rounds` series, or -1 when one did not all arrive.
int worstOutOfOrder(const std::vector<sp<IBinder>>& references, int rounds) {
    int worst = 0;
    for (int i = 0; i < rounds && worst >= 0; ++i) {
        const int late = outOfOrder(references, 2000);
        worst = late < 0 ? late : std::max(worst, late);
    }
    return worst;
}

void oneWayOrder(const sp<SocketServiceManager>& manager, int rounds) {
    const std::vector<sp<IBinder>> two{lookUp(manager, "order"), lookUp(manager, "order")};
    Parcel none, reply;
    two[0]->sendTransaction(kSeriesEnd, none, &reply, 0);
    const int overTwo = worstOutOfOrder(two, rounds);
    figure("one-way calls, one thread, one object over TWO references: out of order of 2,000",
           overTwo < 0 ? "not all arrived" : std::to_string(overTwo), "0", overTwo == 0);
    const int overOne = worstOutOfOrder({two[0]}, rounds);
    figure("one-way calls, one thread, one object over one reference: out of order of 2,000",
           overOne < 0 ? "not all arrived" : std::to_string(overOne), "0", overOne == 0);
}

// Takes objects from the hosts NAME.0, NAME.1 ... (at most `perHost` from
// each, a host serving at most kMaxServiceConnections) until `count` are
// held or a call fails.
std::vector<sp<IBinder>> takeObjects(const std::vector<sp<IBinder>>& hosts, size_t count,
                                     size_t perHost) {
    std::vector<sp<IBinder>> held;
    held.reserve(count);
    for (const sp<IBinder>& host : hosts) {
        for (size_t fromHost = 0; fromHost < perHost && held.size() < count;) {
            const size_t batch = std::min({count - held.size(), perHost - fromHost,
                                           static_cast<size_t>(Parcel::kMaxObjects)});
            Parcel data, reply;
            data.writeInt32(static_cast<int32_t>(batch));
            if (host == nullptr || host->sendTransaction(kMake, data, &reply, 0, kGiveUp) != OK) {
                return held;
            }
            for (size_t i = 0; i < batch; ++i) {
                sp<IBinder> object;
                if (reply.readStrongBinder(&object) != OK || object == nullptr) {
                    return held;
                }
                held.push_back(object);
            }
            fromHost += batch;
        }
    }
    return held;
}

// Waits for the objects made by the process behind `host` to be gone.
bool objectsFreed(const sp<IBinder>& host) {
    const auto deadline = Clock::now() + 5s;
    for (;;) {
        Parcel none, reply;
        if (host->sendTransaction(kLive, none, &reply, 0, kGiveUp) == OK &&
            reply.readInt32() == 0) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Waits for this process's descriptors to come back to `count`.
bool descriptorsBackTo(size_t count) {
    const auto deadline = Clock::now() + 5s;
    while (openDescriptors() > count) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<sp<IBinder>> hostsOf(const sp<SocketServiceManager>& manager, const std::string& name,
                                 int count) {
    std::vector<sp<IBinder>> hosts;
    for (int i = 0; i < count; ++i) {
        hosts.push_back(lookUp(manager, count == 1 ? name : name + "." + std::to_string(i)));
    }
    return hosts;
}

// Objects asked of one host: all of them, over the one connection to it,
// since its objects come back by number.
constexpr size_t kObjectsPerHost = 65536;

int32_t serviceDescriptors(const sp<IBinder>& service) {
    Parcel none, reply;
    return service->sendTransaction(kDescriptors, none, &reply, 0, kGiveUp) == OK
               ? reply.readInt32()
               : -1;
}

// The other way: a service that keeps 10,016 objects a client passes it in
// calls, callbacks say.
void callbacksHeldByAService(Processes& processes, const sp<SocketServiceManager>& manager) {
    constexpr size_t kSome = 10016;
    Child keeper = processes.service("keeper", 8);
    const sp<IBinder> service = lookUp(manager, "keeper");
    const int32_t before = serviceDescriptors(service);
    bool passed = before >= 0;
    {
        std::vector<sp<IBinder>> callbacks;
        for (size_t i = 0; i < kSome; ++i) {
            callbacks.push_back(sp<Token>::make());
        }
        for (size_t i = 0; passed && i < kSome; i += Parcel::kMaxObjects) {
            Parcel data, reply;
            for (size_t j = i; j < std::min(kSome, i + Parcel::kMaxObjects); ++j) {
                data.writeStrongBinder(callbacks[j]);
            }
            passed = service->sendTransaction(kHold, data, &reply, 0, kGiveUp) == OK;
        }
    }
    const int32_t gained = serviceDescriptors(service) - before;
    figure("a service keeping 10,016 objects one client passed it: descriptors it gained",
           passed ? std::to_string(gained) : "not all passed", "<= 16", passed && gained <= 16);
    Parcel none, reply;
    service->sendTransaction(kLetGo, none, &reply, 0, kGiveUp);
    bool freed = false;
    for (const auto deadline = Clock::now() + 5s; !freed && Clock::now() < deadline;) {
        freed = gLiveTokens.load() == 0;
        std::this_thread::sleep_for(10ms);
    }
    figure("  ... once it lets go, the objects freed in the client", yesNo(freed), "yes", freed);
    processes.end(keeper);
}

void descriptorsPerReference(Processes& processes, const sp<SocketServiceManager>& manager) {
    constexpr size_t kSome = 10016;
    constexpr int kSomeHosts = (kSome + kObjectsPerHost - 1) / kObjectsPerHost;
    Child some = processes.service("some", 8, kSomeHosts);
    {
        const std::vector<sp<IBinder>> hosts = hostsOf(manager, "some", kSomeHosts);
        const size_t before = openDescriptors();
        std::vector<sp<IBinder>> held = takeObjects(hosts, kSome, kObjectsPerHost);
        const size_t gained = openDescriptors() - before;
        figure("references held to 10,016 objects of one other process: descriptors gained",
               std::to_string(gained) +
                   (held.size() < kSome ? " (only " + std::to_string(held.size()) + " held)" : ""),
               "<= 16", held.size() == kSome && gained <= 16);
        held.clear();
        const bool back = descriptorsBackTo(before);
        figure("  ... after dropping them, descriptors back", yesNo(back), "yes", back);
        const bool freed = objectsFreed(hosts.front());
        figure("  ... and the objects freed in their owner", yesNo(freed), "yes", freed);
    }
    processes.end(some);
    callbacksHeldByAService(processes, manager);

    constexpr size_t kMany = 65536;
    constexpr int kManyHosts = (kMany + kObjectsPerHost - 1) / kObjectsPerHost;
    Child many = processes.service("many", 8, kManyHosts);
    {
        const std::vector<sp<IBinder>> hosts = hostsOf(manager, "many", kManyHosts);
        const size_t before = openDescriptors();
        std::vector<sp<IBinder>> held = takeObjects(hosts, kMany, kObjectsPerHost);
        const size_t gained = openDescriptors() - before;
        figure("65,536 objects of another process held",
               yesNo(held.size() == kMany) + " (" + std::to_string(held.size()) + " held, " +
                   std::to_string(gained) + " descriptors)",
               "yes", held.size() == kMany);
        held.clear();
        const bool back = descriptorsBackTo(before);
        figure("  ... after dropping them, descriptors back", yesNo(back), "yes", back);
        const bool freed = objectsFreed(hosts.front());
        figure("  ... and the objects freed in their owner", yesNo(freed), "yes", freed);
    }
    processes.end(many);
}

class DeathCount : public DeathRecipient {
  public:
    explicit DeathCount(size_t expected) : mExpected(expected) {}
    void binderDied(const sp<IBinder>&) override {
        std::lock_guard lock(mLock);
        if (++mTold == mExpected) {
            mAllTold = Clock::now();
            mChanged.notify_all();
        }
    }
    // When the last was told, or nothing when not all were within `bound`.
    std::optional<Clock::time_point> waitForAll(std::chrono::milliseconds bound) {
        std::unique_lock lock(mLock);
        if (!mChanged.wait_for(lock, bound, [this] { return mTold >= mExpected; })) {
            return std::nullopt;
        }
        return mAllTold;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    size_t mExpected;
    size_t mTold = 0;
    Clock::time_point mAllTold;
};

void deathNotices(Processes& processes, const sp<SocketServiceManager>& manager, int rounds) {
    constexpr size_t kLinked = 1000;
    bool allTold = true;
    int round = 0;
    const double time = median(rounds, [&] {
        // A name of its own each round: the last owner's may not have left yet.
        const std::string name = "owner" + std::to_string(round++);
        Child owner = processes.service(name, 8, 1);
        std::vector<sp<IBinder>> held = takeObjects({lookUp(manager, name)}, kLinked, kLinked);
        const sp<DeathCount> count = sp<DeathCount>::make(held.size());
        for (const sp<IBinder>& object : held) {
            object->linkToDeath(count);
        }
        const auto killed = Clock::now();
        processes.end(owner);
        const auto told = count->waitForAll(std::chrono::milliseconds(kGiveUp));
        allTold = allTold && told.has_value() && held.size() == kLinked;
        return told ? Millis(*told - killed).count() : 0.0;
    });
    figure("1,000 linked references, owner killed: time until all death notices",
           allTold ? ms(time) : "not all told", "<= 100 ms", allTold && time <= 100);
}

constexpr uid_t kOtherUser = 65534;

// 256 callers of another user keep a service of 200 ms calls busy; a call
// of this user's meanwhile.
void fairness(Processes& processes, const sp<SocketServiceManager>& manager) {
    const std::string what =
        "256 callers of another user keep a 200 ms service busy: another user's call, time to end";
    if (geteuid() != 0) {
        note(what + ": skipped, needs root to run callers as uid 65534");
        return;
    }
    Child busy = processes.service("busy", 8, 1);
    const sp<IBinder> mine = lookUp(manager, "busy");
    Child others = processes.start({selfPath(), "callers", "busy", "256", "200"}, kOtherUser);
    const std::string ready = Processes::firstLine(others);
    // Each caller's first call is on its way: the handlers are all taken
    // and the queue holds the rest.
    std::this_thread::sleep_for(500ms);
    const auto start = Clock::now();
    const status_t status = callSleep(mine, 200, kGiveUp);
    const double elapsed = Millis(Clock::now() - start).count();
    figure(what,
           (status == OK ? ms(elapsed) : statusName(status)) + " (" + ready.substr(6) + " callers)",
           "< 1000 ms", status == OK && elapsed < 1000);
    processes.end(others);
    processes.end(busy);
}

void bytesPerUser(Processes& processes, const sp<SocketServiceManager>& manager) {
    const std::string what =
        "256 connections each holding all but one byte of a 1 MiB call: service's resident "
        "memory growth";
    if (geteuid() != 0) {
        note(what +
             ": skipped, needs root to call as uid 65534 (a service's own user is not "
             "limited)");
        return;
    }
    Child hoard = processes.service("hoard", 8, 1);
    // Its pool running, as it would be for a caller of its own user.
    const sp<IBinder> warm = lookUp(manager, "hoard");
    if (warm == nullptr || callSleep(warm, 0, kGiveUp) != OK) {
        note(what + ": the service did not answer");
        return;
    }
    const size_t before = residentKiB(hoard.pid);
    Child others = processes.start({selfPath(), "partial", "hoard", "256"}, kOtherUser);
    const std::string ready = Processes::firstLine(others, 60s);
    const size_t after = residentKiB(hoard.pid);
    const double growthMiB = (static_cast<double>(after) - static_cast<double>(before)) / 1024;
    char value[96];
    std::snprintf(value, sizeof(value), "%.1f MiB (%s connections still open)", growthMiB,
                  ready.size() > 6 ? ready.c_str() + 6 : "?");
    figure(what, value, "<= 48 MiB", !ready.empty() && growthMiB <= 48);
    processes.end(others);
    processes.end(hoard);
}

// As many descriptors as the machine lets this process and its children
// hold: 65,536 references on each side need more than a usual limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit wanted{200000, 200000};
    if (limit.rlim_max >= wanted.rlim_max || setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    note("descriptor limit of every process here: " + std::to_string(limit.rlim_cur));
}

int benchmark(int rounds) {
    raiseDescriptorLimit();
    Processes processes;
    const std::string socket = processes.folder() + "/manager.sock";
    setenv("QUORLIN_SERVICE_MANAGER", socket.c_str(), 1);
    const std::string managerProgram =
        std::filesystem::path(selfPath()).parent_path() / "quorlin-servicemanager";
    processes.start({managerProgram, "--socket", socket});
    sp<SocketServiceManager> manager;
    for (const auto deadline = Clock::now() + 10s; manager == nullptr;) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "quorlin-bench-references: no manager at %s\n", socket.c_str());
            return 1;
        }
        std::this_thread::sleep_for(10ms);
        manager = connectManager();
    }
    Child sleeper = processes.service("sleep8", 8);
    Child chain2 = processes.service("chain2", 2);
    Child chain8 = processes.service("chain8", 8);
    Child order = processes.service("order", 8);
    if (sleeper.pid < 0 || chain2.pid < 0 || chain8.pid < 0 || order.pid < 0) {
        return 1;
    }
    const sp<IBinder> shared = lookUp(manager, "sleep8");
    callsSideBySide(shared, rounds);
    throughputOnOneReference(shared);
    boundedBesideLong(shared, rounds);
    chainsThatCallBack(manager, rounds);
    oneWayOrder(manager, rounds);
    descriptorsPerReference(processes, manager);
    deathNotices(processes, manager, rounds);
    fairness(processes, manager);
    bytesPerUser(processes, manager);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "serve") {
        return serve(args[1], std::stoul(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 4 && args[0] == "callers") {
        return callers(args[1], std::stoi(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 3 && args[0] == "partial") {
        return partialCalls(args[1], std::stoi(args[2]));
    }
    if (args.empty() || (args.size() == 2 && args[0] == "--rounds")) {
        const int rounds = args.empty() ? 3 : std::max(1, std::atoi(args[1].c_str()));
        return benchmark(rounds);
    }
    std::fprintf(stderr, "Usage: quorlin-bench-references [--rounds N]\n");
    return 2;
}
