// Round trips through the platform beside the floor they stand on: the same
// bytes there and back over a raw AF_UNIX socket pair between two processes.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ICounter.h"
#include "bench_echo.h"
#include "frame.h"
#include "manager.h"
#include "quorlin/ipc.h"
#include "quorlin/service.h"
#include "unix_socket.h"
#include "whole_io.h"

namespace {

using namespace quorlin;

// Where processes run. A round trip between two processes costs very
// different amounts on one CPU and across two, and where the scheduler puts
// a new process changes from run to run; so every figure and its floor are
// taken alike: the caller on one CPU, whatever serves it on the other.
constexpr int kCallerCpu = 0;
constexpr int kServerCpu = 1;

void runOn(int cpu) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

void runAnywhere() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN); ++cpu) {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof(set), &set);
}

using bench::readAll;
using bench::writeAll;

// A child process on the server CPU, running `serve` on its end of a
// socket pair until the caller closes the other.
class RawChild {
  public:
    template <typename Serve>
    explicit RawChild(Serve serve) {
        int ends[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        mChild = fork();
        if (mChild == 0) {
            runOn(kServerCpu);
            close(ends[0]);
            serve(ends[1]);
            _exit(0);
        }
        close(ends[1]);
        mSocket = ends[0];
    }
    ~RawChild() {
        close(mSocket);
        waitpid(mChild, nullptr, 0);
    }
    RawChild(const RawChild&) = delete;
    RawChild& operator=(const RawChild&) = delete;
    int socket() const { return mSocket; }

  private:
    int mSocket = -1;
    pid_t mChild = -1;
};

// The floor of a call: a child that sends back every message of `size`
// bytes over a raw socket pair.
class RawEcho {
  public:
    explicit RawEcho(size_t size)
        : mMessage(size, 'm'), mChild([size](int socket) {
              std::vector<uint8_t> buffer(size);
              while (readAll(socket, buffer.data(), size) &&
                     writeAll(socket, buffer.data(), size)) {
              }
          }) {}
    void roundTrip() {
        writeAll(mChild.socket(), mMessage.data(), mMessage.size());
        readAll(mChild.socket(), mMessage.data(), mMessage.size());
    }

  private:
    std::vector<uint8_t> mMessage;
    RawChild mChild;
};

// The floor of any lookup in this design: a child that answers each request
// with one end of a socket pair made for it, which the caller closes.
class RawPairServer {
  public:
    RawPairServer() : mChild(serve) {}
    void roundTrip() {
        uint8_t request[16] = {};
        writeAll(mChild.socket(), request, sizeof(request));
        iovec piece{request, sizeof(request)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        if (recvmsg(mChild.socket(), &message, MSG_CMSG_CLOEXEC) > 0 &&
            CMSG_FIRSTHDR(&message) != nullptr) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
            close(passed);
        }
    }

  private:
    static void serve(int socket) {
        uint8_t request[16];
        while (readAll(socket, request, sizeof(request))) {
            int pair[2];
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            const iovec piece{request, sizeof(request)};
            ipc::sendMessage(socket, &piece, 1, &pair[1], 1, 0);
            close(pair[0]);
            close(pair[1]);
        }
    }

    RawChild mChild;
};

// Each iteration's time, for the median and the 99th percentile of one
// run, reported as counters p50 and p99 (nanoseconds).
class Latencies {
  public:
    explicit Latencies(benchmark::State& state) : mState(state) {}
    ~Latencies() {
        if (mTimes.empty()) {
            return;
        }
        std::sort(mTimes.begin(), mTimes.end());
        mState.counters["p50"] = static_cast<double>(mTimes[mTimes.size() / 2]);
        mState.counters["p99"] = static_cast<double>(mTimes[mTimes.size() * 99 / 100]);
    }
    void start() { mStart = std::chrono::steady_clock::now(); }
    void stop() { mTimes.push_back((std::chrono::steady_clock::now() - mStart).count()); }

  private:
    benchmark::State& mState;
    std::chrono::steady_clock::time_point mStart;
    std::vector<int64_t> mTimes;
};

void BM_RawSocketRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    RawEcho echo(size);
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.start();
        echo.roundTrip();
        latencies.stop();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

void BM_RawRoundTripPassingAPair(benchmark::State& state) {
    RawPairServer server;
    for (auto _ : state) {
        server.roundTrip();
    }
}

using bench::Echo;

// The code on which the benchmarks' echo service answers with an object.
constexpr uint32_t kHandOutCode = 1000;

// The echo service, which also hands out an echo object of its own: a
// reference that leaves its process in a reply, served by the host's pool.
class EchoHandingOutAnObject : public Echo {
  public:
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                           const CallerIdentity& caller) override {
        if (code == kHandOutCode) {
            return reply->writeStrongBinder(mObject);
        }
        return Echo::onTransaction(code, data, reply, flags, caller);
    }

  private:
    const sp<Echo> mObject = sp<Echo>::make();
};

// The counter of the interface language's documentation, served by the
// code quorlin-idl generates: what a generated proxy's call is measured on.
class Counter : public example::ICounterService {
  public:
    status_t add(int32_t delta) override {
        mSum += delta;
        return OK;
    }
    status_t count(int32_t* value) override {
        *value = mSum;
        return OK;
    }
    status_t post(const String16&, const sp<IBinder>&) override { return OK; }
    status_t spawn(sp<IBinder>* counter) override {
        *counter = sp<Counter>::make();
        return OK;
    }
    status_t snapshot(UniqueFd*) override { return INVALID_OPERATION; }

  private:
    std::atomic<int32_t> mSum{0};
};

// A manager and echo services, each in a process of its own, for the
// length of one benchmark: "echo", then "echo1" ... for `services` in all;
// the process of "echo" serves "counter" too.
class Platform {
  public:
    explicit Platform(int services = 1) {
        char pattern[] = "/tmp/quorlin-bench.XXXXXX";
        mFolder = mkdtemp(pattern);
        mPath = mFolder + "/manager.sock";
        ipc::UniqueFd listener;
        ipc::listenUnix(mPath, 0600, &listener);
        mManager = fork();
        if (mManager == 0) {
            runOn(kServerCpu);
            manager::ManagerOptions options;
            options.ownUid = geteuid();
            options.maxConnections = 4096;
            manager::Manager manager(std::move(listener), options);
            while (manager.pollOnce(-1)) {
            }
            _exit(0);
        }
        listener.reset();
        for (int i = 0; i < services; ++i) {
            mServices.push_back(startService(serviceName(i)));
        }
        while (SocketServiceManager::connect(mPath, &mClient) != OK) {
            usleep(1000);
        }
        for (int i = 0; i < services; ++i) {
            while (mClient->findService(serviceName(i)) == nullptr) {
                usleep(1000);
            }
        }
        while (mClient->findService(String16("counter")) == nullptr) {
            usleep(1000);
        }
    }
    ~Platform() {
        mClient = nullptr;
        for (const pid_t service : mServices) {
            kill(service, SIGKILL);
            waitpid(service, nullptr, 0);
        }
        kill(mManager, SIGKILL);
        waitpid(mManager, nullptr, 0);
        std::filesystem::remove_all(mFolder);
    }
    static String16 serviceName(int index) {
        return String16(index == 0 ? "echo" : ("echo" + std::to_string(index)).c_str());
    }
    const sp<SocketServiceManager>& client() const { return mClient; }
    const std::string& path() const { return mPath; }

  private:
    pid_t startService(const String16& name) {
        const pid_t pid = fork();
        if (pid == 0) {
            runOn(kServerCpu);
            ServiceHost host;
            if (host.connect(mPath) != OK ||
                host.addService(name, sp<EchoHandingOutAnObject>::make()) != OK ||
                (name == serviceName(0) &&
                 host.addService(String16("counter"), sp<Counter>::make()) != OK)) {
                _exit(1);
            }
            _exit(host.serve() == OK ? 0 : 1);
        }
        return pid;
    }

    std::string mFolder;
    std::string mPath;
    pid_t mManager = -1;
    std::vector<pid_t> mServices;
    sp<SocketServiceManager> mClient;
};

// What `quorlin call echo 7 i32 5 s16 hi` sends.
Parcel smallCallData() {
    Parcel data;
    data.writeInterfaceToken(String16("bench.IEcho"));
    data.writeInt32(5);
    data.writeString16(String16("hi"));
    return data;
}

// A parcel of `size` bytes: one string16 filling it.
Parcel largeCallData(size_t size) {
    Parcel data;
    data.writeString16(std::u16string((size - 8) / 2, u'x'));
    return data;
}

bool call(const sp<IBinder>& binder, uint32_t code, const Parcel& data) {
    Parcel reply;
    return binder->sendTransaction(code, data, &reply, 0) == OK;
}

// One line of `quorlin list`: look the service up, ask for its interface,
// let the reference go.
bool listStep(Platform& platform) {
    const sp<IBinder> binder = platform.client()->findService(String16("echo"));
    return binder != nullptr && call(binder, INTERFACE_QUERY_CODE, Parcel());
}

void BM_LibrarySmallCall(benchmark::State& state) {
    Platform platform;
    const sp<IBinder> echo = platform.client()->findService(String16("echo"));
    const Parcel data = smallCallData();
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.start();
        const bool answered = call(echo, 7, data);
        latencies.stop();
        if (!answered) {
            state.SkipWithError("call failed");
            break;
        }
    }
}

// One hop: the service's process hands this one an object, and this one
// calls it on the connection that came with it, straight to its process.
void BM_CallThroughAPassedReference(benchmark::State& state) {
    Platform platform;
    sp<IBinder> object;
    {
        const sp<IBinder> echo = platform.client()->findService(String16("echo"));
        Parcel reply;
        if (echo->sendTransaction(kHandOutCode, Parcel(), &reply, 0) != OK ||
            reply.readStrongBinder(&object) != OK) {
            state.SkipWithError("no object handed out");
            return;
        }
    }
    const Parcel data = smallCallData();
    for (auto _ : state) {
        if (!call(object, 7, data)) {
            state.SkipWithError("call failed");
            break;
        }
    }
}

// add(5) through the generated proxy, and the same call written by hand:
// the same token, entry, code and service, and the reply checked alike.
void BM_GeneratedProxyCall(benchmark::State& state) {
    Platform platform;
    const example::ICounterProxy counter(platform.client()->findService(String16("counter")));
    for (auto _ : state) {
        if (counter.add(5) != OK) {
            state.SkipWithError("call failed");
            break;
        }
    }
}

status_t handWrittenAdd(const sp<IBinder>& counter, int32_t delta) {
    static const String16 token(u"example.ICounter");
    Parcel data;
    data.writeInterfaceToken(token);
    data.writeInt32(delta);
    Parcel reply;
    const status_t status = counter->sendTransaction(1, data, &reply, 0);
    return status != OK ? status : (reply.atEnd() ? OK : BAD_VALUE);
}

void BM_HandWrittenCall(benchmark::State& state) {
    Platform platform;
    const sp<IBinder> counter = platform.client()->findService(String16("counter"));
    for (auto _ : state) {
        if (handWrittenAdd(counter, 5) != OK) {
            state.SkipWithError("call failed");
            break;
        }
    }
}

void BM_LibraryLargeCall(benchmark::State& state) {
    Platform platform;
    const sp<IBinder> echo = platform.client()->findService(String16("echo"));
    const size_t size = static_cast<size_t>(state.range(0));
    const Parcel data = largeCallData(size);
    for (auto _ : state) {
        if (!call(echo, 7, data)) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

// findService: a round trip to the manager with a descriptor passed each way.
void BM_Lookup(benchmark::State& state) {
    Platform platform;
    const String16 name("echo");
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform.client()->findService(name));
    }
}

void BM_ListStep(benchmark::State& state) {
    Platform platform;
    for (auto _ : state) {
        if (!listStep(platform)) {
            state.SkipWithError("lookup or query failed");
            break;
        }
    }
}

// Lookups the manager sustains with four client processes asking at once.
// Each service spends more calls taking a connection than the manager does
// making it, so the clients spread over four services each, and what is
// measured is the manager.
void BM_ParallelLookups(benchmark::State& state) {
    constexpr int kClients = 4;
    constexpr int kServicesPerClient = 4;
    Platform platform(kClients * kServicesPerClient);
    constexpr int kLookupsPerClient = 5000;
    for (auto _ : state) {
        std::vector<pid_t> clients;
        for (int i = 0; i < kClients; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                runAnywhere();  // four callers: let them spread
                sp<SocketServiceManager> client;
                if (SocketServiceManager::connect(platform.path(), &client) != OK) {
                    _exit(1);
                }
                for (int n = 0; n < kLookupsPerClient; ++n) {
                    const int service = i * kServicesPerClient + n % kServicesPerClient;
                    if (client->findService(Platform::serviceName(service)) == nullptr) {
                        _exit(1);
                    }
                }
                _exit(0);
            }
            clients.push_back(pid);
        }
        for (const pid_t pid : clients) {
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                state.SkipWithError("a lookup failed");
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kClients * kLookupsPerClient);
}

BENCHMARK(BM_RawSocketRoundTrip)->Arg(64)->Arg(64 * 1024)->Arg(1024 * 1024 - 16)->UseRealTime();
BENCHMARK(BM_RawRoundTripPassingAPair)->UseRealTime();
BENCHMARK(BM_LibrarySmallCall)->UseRealTime();
BENCHMARK(BM_CallThroughAPassedReference)->UseRealTime();
BENCHMARK(BM_GeneratedProxyCall)->UseRealTime();
BENCHMARK(BM_HandWrittenCall)->UseRealTime();
BENCHMARK(BM_LibraryLargeCall)->Arg(64 * 1024)->Arg(1024 * 1024 - 16)->UseRealTime();
BENCHMARK(BM_Lookup)->UseRealTime();
BENCHMARK(BM_ListStep)->UseRealTime();
BENCHMARK(BM_ParallelLookups)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    runOn(kCallerCpu);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
