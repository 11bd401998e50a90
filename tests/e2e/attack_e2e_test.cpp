// A hostile user against the platform: quorlin-test-attacker runs as uid
// 65534 against a manager and services of root's (or of a user of their
// own) and tries to deny them to everyone else. Each attack is scaled down
// to seconds; what must hold is the same at any scale: other users are
// served promptly, every listed name answers, and once the attacker has
// gone the process it attacked is back to its descriptors and memory.
#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform_fixture.h"
#include "quorlin/ipc.h"
#include "quorlin/service.h"
#include "raw_peer.h"

namespace quorlin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ipc::FrameType;

constexpr auto kPromptly = 5s;
// Only so that a wedged service fails a test rather than hangs it.
constexpr auto kWedged = 10s;
constexpr uid_t kAttackerUid = 65534;
constexpr uid_t kManagerUid = 65533;
// What the allocator and the kernel may keep of a process's memory after
// its peers have gone, besides what it had before.
constexpr size_t kMemorySlackKiB = 2048;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep freed blocks (and shadow memory) and never
// give them back, so memory says nothing about the code under them.
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

std::vector<std::string> withDescriptorLimit(int count) {
    const std::string limit = std::to_string(count);
    return {"prlimit", "--nofile=" + limit + ":" + limit};
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// VmRSS of `pid` in KiB, or 0 when it cannot be read.
size_t residentKiB(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

struct Footprint {
    size_t descriptors = 0;
    size_t residentKiB = 0;
};

Footprint footprintOf(pid_t pid) {
    return {settledDescriptors(pid), residentKiB(pid)};
}

class AttackTest : public PlatformTest {
  protected:
    void SetUp() override {
        if (!canRunAsAnotherUser() || access("/usr/bin/prlimit", X_OK) != 0) {
            GTEST_SKIP() << "needs root, setpriv and prlimit to run peers as other users";
        }
        PlatformTest::SetUp();
    }

    // Starts the manager again with `arguments` and at most `descriptors`
    // open; as kManagerUid when `ownUser`, in a folder of that user's.
    void restartManager(const std::vector<std::string>& arguments, int descriptors,
                        bool ownUser = false) {
        stopManager();
        RunOptions options;
        options.prefix = withDescriptorLimit(descriptors);
        if (ownUser) {
            const std::string run = folder + "/run";
            ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
            ASSERT_EQ(chown(run.c_str(), kManagerUid, kManagerUid), 0);
            socketPath = run + "/manager.sock";
            trustedManagerUid = std::to_string(kManagerUid);
            options.prefix = joined(options.prefix, asUser(kManagerUid));
        }
        ASSERT_GT(startManager(arguments, options), 0) << managerLog();
    }

    // Runs quorlin-test-attacker as kAttackerUid until it has set its attack
    // up; returns the count it reports.
    size_t startAttacker(const std::vector<std::string>& arguments) {
        RunOptions options = withManager();
        options.prefix = asUser(kAttackerUid);
        const std::string log = folder + "/attacker.log";
        attackerPid =
            spawnProcess(joined({programPath("quorlin-test-attacker")}, arguments), options, log);
        services.push_back(attackerPid);
        // Only so that a wedged attack fails rather than hangs: under
        // ThreadSanitizer, on a loaded machine, sending 256 calls of a
        // megabyte to a service and seeing each taken takes some 20 s.
        const bool ready =
            eventually([&] { return readFile(log).find('\n') != std::string::npos; }, 60s);
        const std::string said = readFile(log);
        EXPECT_TRUE(ready && said.rfind("ready ", 0) == 0) << said;
        return std::strtoull(said.c_str() + std::min<size_t>(said.size(), 6), nullptr, 10);
    }

    void stopAttacker() { killService(attackerPid); }

    // Starts quorlin-test-objects with `arguments` (MODE NAME ...) as root;
    // waits until NAME is registered.
    pid_t startObjects(std::vector<std::string> arguments) {
        const std::string name = arguments.at(1);
        arguments.insert(arguments.begin(), programPath("quorlin-test-objects"));
        const pid_t pid = spawnProcess(arguments, withManager(), folder + "/" + name + ".log");
        services.push_back(pid);
        EXPECT_TRUE(eventually([&] {
            return quorlin({"check", name}).out == "Service " + name + ": found\n";
        }));
        return pid;
    }

    // Root's own reference to `name`, through the library.
    sp<IBinder> rootsReference(const char* name) {
        sp<SocketServiceManager> manager;
        sp<IBinder> found;
        EXPECT_EQ(SocketServiceManager::connect(socketPath, &manager), OK);
        if (manager != nullptr) {
            EXPECT_EQ(manager->lookupService(String16(name), &found), OK);
        }
        return found;
    }

    // A root user's `quorlin list` answers promptly, and every name it
    // lists answers its interface query; `listed` names them in order.
    void expectListServed(const std::vector<std::string>& listed) {
        const Clock::time_point start = Clock::now();
        const ProcessResult list = quorlin({"list"});
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        RecordProperty("list_ms_during_attack", static_cast<int>(took.count()));
        EXPECT_LT(took, kPromptly);
        EXPECT_EQ(list.status, 0) << list.err;
        std::string expected = "Found " + std::to_string(listed.size()) + " services:\n";
        for (size_t i = 0; i < listed.size(); ++i) {
            expected += std::to_string(i) + "\t" + listed[i] + ": [quorlin.IEcho]\n";
        }
        EXPECT_EQ(list.out, expected);
    }

    void expectCallServed(const std::string& name) {
        const ProcessResult call = quorlin({"call", name, "9", "s16", "still here"});
        EXPECT_EQ(call.status, 0) << call.err;
        EXPECT_EQ(call.out, "Result: Parcel(i32 9, token \"quorlin.IEcho\", s16 \"still here\")\n");
    }

    // `pid` is back to `before`: the same descriptors, and its memory
    // within the allocator's slack.
    void expectBackTo(pid_t pid, const Footprint& before, const char* what) {
        EXPECT_TRUE(eventually([&] { return openDescriptors(pid) == before.descriptors; }))
            << what << ": " << openDescriptors(pid) << " descriptors, " << before.descriptors
            << " before";
        if (kMemoryTells) {
            EXPECT_TRUE(eventually([&] {
                return residentKiB(pid) <= before.residentKiB + kMemorySlackKiB;
            })) << what
                << ": " << residentKiB(pid) << " KiB, " << before.residentKiB << " before";
        }
    }

    void recordGrowth(const char* name, pid_t pid, const Footprint& before) {
        const Footprint during{openDescriptors(pid), residentKiB(pid)};
        RecordProperty(std::string(name) + "_descriptors_added",
                       static_cast<int>(during.descriptors - before.descriptors));
        RecordProperty(std::string(name) + "_kib_added",
                       static_cast<int>(during.residentKiB - before.residentKiB));
    }

    pid_t attackerPid = -1;
};

// Peers that send requests and never read a reply.
struct FloodCase {
    const char* what;
    bool managerOwnUser;  // the manager runs as a user of its own, not root
    int managerDescriptors;
    size_t sockets;
    size_t requestsEach;
    const char* asked;  // the name looked up
    // At most this much more memory while the attack lasts, in KiB.
    size_t growthKiB;
};

void PrintTo(const FloodCase& flood, std::ostream* out) {
    *out << flood.what;
}

class Flood : public AttackTest, public ::testing::WithParamInterface<FloodCase> {};

// The manager holds a bounded amount for a peer that does not read, and a
// bounded amount for all of one user's peers: the others are served, no
// name is left registered and unreachable, and all of it goes with the
// attacker.
TEST_P(Flood, IsBoundedPerUserAndOthersAreServed) {
    const FloodCase& flood = GetParam();
    restartManager({}, flood.managerDescriptors, flood.managerOwnUser);
    const pid_t alpha = startEcho({"alpha"});
    ASSERT_GT(alpha, 0);
    expectListServed({"alpha"});
    const Footprint before = footprintOf(managerPid);

    const size_t sent = startAttacker({"lookups", std::to_string(flood.sockets),
                                       std::to_string(flood.requestsEach), flood.asked});
    EXPECT_GT(sent, 0u);
    expectListServed({"alpha"});
    EXPECT_EQ(quorlin({"check", "alpha"}).out, "Service alpha: found\n");
    expectCallServed("alpha");
    const ProcessResult beta = runEcho({"beta"});
    EXPECT_EQ(beta.status, 0) << beta.err;
    expectListServed({"alpha", "beta"});
    // Its connections, and no more descriptors than one user's quota.
    EXPECT_LE(openDescriptors(managerPid), before.descriptors + flood.sockets + 2 + 64);
    if (kMemoryTells) {
        EXPECT_LE(residentKiB(managerPid), before.residentKiB + flood.growthKiB);
    }
    recordGrowth("manager", managerPid, before);

    stopAttacker();
    kill(services.back(), SIGKILL);  // beta
    waitForProcess(services.back(), 5000ms);
    services.pop_back();
    expectBackTo(managerPid, before, flood.what);
    expectListServed({"alpha"});
    EXPECT_TRUE(isRunning(alpha));
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, Flood,
    ::testing::Values(
        // The descriptors a non-root manager has in flight count against its
        // user's limit in the kernel; past it every send of one fails.
        FloodCase{"lookups that pass more descriptors than a non-root manager may have in flight",
                  true, 256, 20, 200, "alpha", 4096},
        FloodCase{"non-reading sockets that each pin a service's connections", false, 256, 40, 64,
                  "alpha", 4096},
        FloodCase{"non-reading sockets that ask for a missing name", false, 1024, 200, 2000,
                  "missing", 200 * 64}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return caseName(info.param.what); });

// Root's names stay root's across a restart, a SIGKILL included: while
// root's service is on its way back to the new manager, a user allowed any
// other name may not take one of them, and root's service has it back.
TEST_F(AttackTest, RootsNamesStayRootsAcrossAKilledManager) {
    const std::vector<std::string> allowAttacker = {"--allow-uid", std::to_string(kAttackerUid)};
    restartManager(allowAttacker, 1024);
    const pid_t echo = startEcho({"echo"});
    ASSERT_GT(echo, 0);
    kill(echo, SIGSTOP);  // slow to come back
    kill(managerPid, SIGKILL);
    EXPECT_NE(waitForProcess(managerPid, 5000ms), -1);
    managerPid = -1;
    ASSERT_GT(startManager(allowAttacker), 0) << managerLog();

    RunOptions attacker;
    attacker.prefix = asUser(kAttackerUid);
    const ProcessResult taken = runEcho({"echo"}, attacker);
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "quorlin-echo: cannot register echo: PERMISSION_DENIED\n");
    EXPECT_EQ(runEcho({"other"}, attacker).status, 0) << "the user may register other names";

    kill(echo, SIGCONT);
    EXPECT_TRUE(eventually([&] {
        return quorlin({"check", "echo"}).out == "Service echo: found\n";
    })) << managerLog();
}

// Idle connections of one user take no more than that user's share, and
// not for long.
TEST_F(AttackTest, IdleConnectionsTakeOnlyTheirUsersShareAndAreClosed) {
    // Half of 128 descriptors: 64 connections in all, fewer than the attacker opens.
    restartManager({"--user-connections", "20", "--idle-timeout", "1"}, 128);
    startEcho({"alpha"});
    const Footprint before = footprintOf(managerPid);
    startAttacker({"idle", "100"});
    expectListServed({"alpha"});
    const ProcessResult beta = runEcho({"beta"});
    EXPECT_EQ(beta.status, 0) << beta.err;
    expectListServed({"alpha", "beta"});
    EXPECT_NE(managerLog().find("turned away uid 65534"), std::string::npos);
    kill(services.back(), SIGKILL);  // beta
    waitForProcess(services.back(), 5000ms);
    services.pop_back();
    // The attacker still holds its ends; the manager has closed its own.
    expectBackTo(managerPid, before, "idle connections");
}

// Connections to one service, used as `how` by the attacker.
struct CallersCase {
    const char* what;
    const char* how;
    size_t count;
    int serviceDescriptors;  // 0: the service's limit as it is
    size_t kept;             // connections the service keeps of them, no fewer
    size_t growthKiB;        // the service's memory while they last
};

void PrintTo(const CallersCase& callers, std::ostream* out) {
    *out << callers.what;
}

// What docs/limits.md promises a service buffers at most for one user's
// frames not yet whole (kMaxBufferedBytesPerUser), spelled out so that the
// bound cannot move without this test noticing.
constexpr size_t kBufferedBytesPerUser = 48 * 1024 * 1024;

class Callers : public AttackTest, public ::testing::WithParamInterface<CallersCase> {};

// A service keeps what one user's callers make it hold bounded, survives
// what they send, and serves everyone else meanwhile.
TEST_P(Callers, HoldTheServiceToItsBoundsAndOthersAreServed) {
    const CallersCase& callers = GetParam();
    RunOptions limited;
    if (callers.serviceDescriptors > 0) {
        limited.prefix = withDescriptorLimit(callers.serviceDescriptors);
    }
    const pid_t alpha = startEcho({"alpha"}, limited);
    ASSERT_GT(alpha, 0);
    expectCallServed("alpha");
    const Footprint before = footprintOf(alpha);

    const size_t open =
        startAttacker({"callers", std::to_string(callers.count), "alpha", callers.how});
    // Counted once the service has acted on each: no more than its bounds,
    // and none it could keep turned away.
    EXPECT_EQ(open, callers.kept);
    EXPECT_TRUE(isRunning(alpha));
    expectCallServed("alpha");
    expectListServed({"alpha"});
    if (kMemoryTells) {
        EXPECT_LE(residentKiB(alpha), before.residentKiB + callers.growthKiB);
    }
    recordGrowth("service", alpha, before);
    // The pool: handlers, one thread in epoll, one fewer than the handlers
    // that wait a moment on a connection just served. Counted by name: a
    // sanitizer's runtime runs threads of its own, two in a forked daemon.
    const size_t pool = threadsNamed(alpha, "quorlin-pool");
    EXPECT_GE(pool, 1u);
    EXPECT_LE(pool, 2 * kDefaultMaxServiceThreads);

    stopAttacker();
    expectBackTo(alpha, before, callers.what);
    expectCallServed("alpha");
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, Callers,
    ::testing::Values(CallersCase{"more connections than one user may hold", "hold",
                                  ipc::kMaxServiceConnectionsPerUser + 44, 0,
                                  ipc::kMaxServiceConnectionsPerUser, 8192},
                      // Each header claims a whole call; only what arrived may cost memory.
                      CallersCase{"headers that claim the largest call and send one byte", "claim",
                                  200, 0, 200, 8192},
                      // Each byte wakes the thread that waits on its connection.
                      CallersCase{"a call that never completes, a byte each half millisecond",
                                  "trickle", 32, 0, 32, 8192},
                      // Each call wakes the thread that has just answered the last.
                      CallersCase{"small calls on 64 connections, each every half millisecond",
                                  "calls", 64, 0, 64, 8192},
                      // With its table nearly full, descriptors parked by callers would
                      // leave no room for the next connection the manager passes.
                      CallersCase{"descriptors parked by callers of a service short of descriptors",
                                  "park", 100, 64, 0, 8192},
                      // Every connection the user may hold, each a byte short of the
                      // largest call: what the service buffers for them stops at
                      // kMaxBufferedBytesPerUser (a connection's buffer is its frame's
                      // size), and the connections whose bytes would go past it are
                      // closed. Nothing else may grow with them: no buffer of a frame
                      // never finished is cached, and none is kept once they have gone
                      // (platform/src/buffer_cache.*).
                      CallersCase{"calls a byte short of a whole megabyte on every connection",
                                  "fill", ipc::kMaxServiceConnectionsPerUser, 0,
                                  kBufferedBytesPerUser / ipc::kMaxCallPayload,
                                  kBufferedBytesPerUser / 1024}),
    [](const ::testing::TestParamInfo<CallersCase>& info) { return caseName(info.param.what); });

// A caller that hands a root service its own connection to it, which each
// handler passes back on, holds no handler with it: passing a reference on
// waits for no answer from its home, here the service itself. Every
// handler holds such a call at once (the service answers none before all
// have come), and root is served while the caller still holds what it was
// given.
TEST_F(AttackTest, CallsThatPassTheCallersOwnConnectionOnHoldNoHandler) {
    startObjects({"relay", "relay"});
    EXPECT_EQ(startAttacker({"reflect", std::to_string(kDefaultMaxServiceThreads), "relay"}),
              kDefaultMaxServiceThreads);
    const sp<IBinder> relay = rootsReference("relay");
    ASSERT_NE(relay, nullptr);
    Parcel data;
    Parcel reply;
    ASSERT_EQ(data.writeStrongBinder(relay), OK);
    ASSERT_EQ(data.writeInt32(0), OK);  // waits for no other
    EXPECT_EQ(relay->sendTransaction(22, data, &reply, 0, std::chrono::milliseconds(kWedged)), OK);
    sp<IBinder> back;
    EXPECT_EQ(reply.readStrongBinder(&back), OK);
    EXPECT_NE(back, nullptr);
}

// A root service that passes a reference it holds on to a user's caller,
// again and again, makes the object's home serve a new connection each
// time: each is charged to the user who holds it, not to root who passed
// it, so the user holds no more than its share of the home.
TEST_F(AttackTest, ReferencesARootServicePassesOnAreChargedToTheirHolder) {
    startObjects({"factory", "factory"});
    startObjects({"relay", "relay"});
    const sp<IBinder> factory = rootsReference("factory");
    const sp<IBinder> relay = rootsReference("relay");
    ASSERT_NE(factory, nullptr);
    ASSERT_NE(relay, nullptr);
    Parcel made;
    sp<IBinder> counter;
    ASSERT_EQ(factory->sendTransaction(1, Parcel(), &made, 0), OK);
    ASSERT_EQ(made.readStrongBinder(&counter), OK);
    Parcel toHold;
    Parcel held;
    ASSERT_EQ(toHold.writeStrongBinder(counter), OK);
    ASSERT_EQ(relay->sendTransaction(10, toHold, &held, 0), OK);

    // Code 18: the relay answers with the counter it holds, a connection
    // to the factory made for the caller each time.
    const size_t asked = ipc::kMaxServiceConnectionsPerUser + 44;
    EXPECT_EQ(startAttacker({"passed", std::to_string(asked), "relay", "18"}),
              ipc::kMaxServiceConnectionsPerUser);
    Parcel count;
    EXPECT_EQ(counter->sendTransaction(2, Parcel(), &count, 0, std::chrono::milliseconds(kWedged)),
              OK);
    Parcel one;
    one.writeInt32(1);
    Parcel relayed;
    EXPECT_EQ(relay->sendTransaction(12, one, &relayed, 0, std::chrono::milliseconds(kWedged)), OK);
    EXPECT_EQ(relayed.readInt32(), 1);
}

// With every handler of a root service held by one user's calls and more
// of them waiting, root's call takes one of the next handlers to come
// free, not the last. The handlers wait on a gate the test opens a byte
// at a time; the calls are known to wait once the service has read them.
TEST_F(AttackTest, ARootCallGoesAheadOfAUsersWaitingCalls) {
    const std::string gatePath = folder + "/gate";
    ASSERT_EQ(mkfifo(gatePath.c_str(), 0600), 0);
    const ipc::UniqueFd gate(open(gatePath.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(gate.valid());
    startObjects({"gate", "gate", gatePath});
    RawPeer manager(socketPath);
    ipc::UniqueFd connection;
    ASSERT_EQ(manager.lookUp("gate", &connection), OK);
    RawPeer root(std::move(connection));

    // Code 1 waits at the gate: each handler holds one, the rest wait.
    EXPECT_EQ(startAttacker(
                  {"callers", std::to_string(ipc::kMaxServiceConnectionsPerUser), "gate", "wait"}),
              ipc::kMaxServiceConnectionsPerUser);
    // Code 2 answers at once, once it has a handler.
    const ipc::CallHeader call{2, 0, 1, 0};
    const auto* header = reinterpret_cast<const uint8_t*>(&call);
    ASSERT_TRUE(root.send(frameBytes(static_cast<uint16_t>(FrameType::kTransaction),
                                     Bytes(header, header + sizeof(call)))));
    ASSERT_TRUE(eventually([&] {
        int unread = -1;
        return ioctl(root.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
    })) << "the service never read root's call";

    // One byte per handler: each lets one held call end, and its handler
    // takes the next call in turn. Root's must be among them.
    const std::string bytes(kDefaultMaxServiceThreads, 'g');
    ASSERT_EQ(write(gate.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ipc::Frame reply;
    ASSERT_EQ(root.receive(&reply, std::chrono::duration_cast<std::chrono::milliseconds>(kWedged)),
              OK);
    EXPECT_EQ(reply.type, FrameType::kReply);
    ASSERT_GE(reply.size, sizeof(ipc::ReplyHeader));
    ipc::ReplyHeader answered{};
    std::memcpy(&answered, reply.payload, sizeof(answered));
    EXPECT_EQ(answered.callId, 1u);
    EXPECT_EQ(answered.status, OK);
}

// Refused registrations with the longest names the manager reads cost
// the log a few short lines.
TEST_F(AttackTest, RefusedRegistrationsCostTheLogLittle) {
    startEcho({"alpha"});
    const size_t before = managerLog().size();
    EXPECT_EQ(startAttacker({"register", "2000", "2030"}), 2000u);
    expectListServed({"alpha"});
    const std::string log = managerLog().substr(before);
    size_t lines = 0;
    for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) {
        ++lines;
    }
    EXPECT_LE(lines, 21u) << log;
    EXPECT_LT(log.size(), 8192u) << log;
    EXPECT_NE(log.find("... (1966 more)"), std::string::npos) << log;
}

// A manager whose stderr nobody reads still answers.
TEST_F(AttackTest, AManagerWhoseLogIsNotReadStillAnswers) {
    stopManager();
    const std::string fifo = folder + "/unread-log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open and never read: the pipe fills and stays full.
    const ipc::UniqueFd held(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    managerLogPath = fifo;
    ASSERT_GT(startManager(), 0);
    startEcho({"alpha"});
    RawPeer flood(socketPath);
    const std::string invalid(300, 'n');  // refused, and logged, every time
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(flood.registerName(invalid.c_str()), BAD_VALUE) << i;
    }
    expectListServed({"alpha"});
    expectCallServed("alpha");
}

// Whoever listens at the manager's path first is not taken for the
// manager by root's tool or services.
TEST_F(AttackTest, AnImpostorAtTheManagersPathIsRefused) {
    const std::string theirs = folder + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), kAttackerUid, kAttackerUid), 0);
    socketPath = theirs + "/manager.sock";
    startAttacker({"impostor", socketPath});

    const ProcessResult list = quorlin({"list"});
    EXPECT_EQ(list.status, 20);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err,
              "quorlin: Unable to get default service manager!\nquorlin: the service "
              "manager at " +
                  socketPath + " runs as uid 65534, which is not trusted\n");
    const ProcessResult echo = runEcho({"alpha"});
    EXPECT_EQ(echo.status, 1);
    EXPECT_EQ(echo.err, "quorlin-echo: no service manager answers: PERMISSION_DENIED\n");
}

struct NameCase {
    std::vector<std::string> managerArguments;
    const char* name;
    int status;  // quorlin-echo's, run as the attacker
};

void PrintTo(const NameCase& names, std::ostream* out) {
    *out << names.name;
}

class Names : public AttackTest, public ::testing::WithParamInterface<NameCase> {};

// A user allowed to register takes only the names its rules give it, and
// never one of root's, even once root's service has gone.
TEST_P(Names, AnotherUserTakesOnlyWhatItsRulesGiveIt) {
    restartManager(GetParam().managerArguments, 1024);
    const pid_t rootsAlpha = startEcho({"alpha"});
    ASSERT_GT(rootsAlpha, 0);
    kill(rootsAlpha, SIGKILL);
    waitForProcess(rootsAlpha, 5000ms);
    services.clear();
    ASSERT_TRUE(eventually([&] {
        return quorlin({"check", "alpha"}).out == "Service alpha: not found\n";
    }));

    RunOptions attacker;
    attacker.prefix = asUser(kAttackerUid);
    const ProcessResult echo = runEcho({GetParam().name}, attacker);
    EXPECT_EQ(echo.status, GetParam().status) << echo.err;
    if (GetParam().status != 0) {
        EXPECT_EQ(echo.err, std::string("quorlin-echo: cannot register ") + GetParam().name +
                                ": PERMISSION_DENIED\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, Names,
    ::testing::Values(NameCase{{"--allow-uid", "65534"}, "alpha", 1},
                      NameCase{{"--allow", "65534:user.*"}, "user.x", 0},
                      NameCase{{"--allow", "65534:user.*"}, "other", 1},
                      NameCase{{"--allow-uid", "65534", "--reserve", "sys.*"}, "sys.x", 1}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
        return caseName((std::to_string(info.index) + " " + info.param.name).c_str());
    });

}  // namespace
}  // namespace quorlin::testing
