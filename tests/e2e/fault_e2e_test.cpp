// Faults with real processes: services and managers that die, clients and
// services that break the protocol or stop reading. A bad or slow peer
// hurts only itself; no one waits without end.
#include <signal.h>

#include <cstring>
#include <future>

#include "platform_fixture.h"
#include "quorlin/ipc.h"
#include "quorlin/service.h"
#include "raw_peer.h"

namespace quorlin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ipc::FrameType;

// The bound on "promptly": far below the delays the slow services use, far
// above anything a loaded machine needs to notice a closed socket.
constexpr auto kPromptly = 5s;

class FaultTest : public PlatformTest {
  protected:
    sp<SocketServiceManager> client() {
        sp<SocketServiceManager> manager;
        EXPECT_EQ(SocketServiceManager::connect(socketPath, &manager), OK);
        return manager;
    }

    // Starts quorlin-test-rogue and waits until its name can be looked up.
    void startRogue(const std::vector<std::string>& arguments, const std::string& name) {
        std::vector<std::string> argv = {programPath("quorlin-test-rogue")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back(name);
        services.push_back(spawnProcess(argv, withManager(), folder + "/rogue.log"));
        const sp<SocketServiceManager> manager = client();
        ASSERT_TRUE(eventually([&] {
            sp<IBinder> binder;
            return manager->lookupService(String16(name.c_str()), &binder) == OK;
        })) << readFile(folder + "/rogue.log");
    }

    // Lines of the manager's log that report a dropped peer.
    std::vector<std::string> droppedLines() const {
        std::vector<std::string> lines;
        const std::string log = managerLog();
        for (size_t at = log.find("dropped "); at != std::string::npos;
             at = log.find("dropped ", at + 1)) {
            lines.push_back(log.substr(at, log.find('\n', at) - at));
        }
        return lines;
    }

    // Starts a service named "slow" that takes a call and never answers;
    // its pid.
    pid_t startHangingService() {
        startRogue({"hang"}, "slow");
        return services.back();
    }

    // Waits until the service has taken a call: it says so on stderr.
    bool waitUntilInCall() {
        return eventually(
            [&] { return readFile(folder + "/rogue.log").find("in a call") != std::string::npos; },
            20s);
    }

    // What any peer gets while a fault is going on: a call through the tool.
    void expectOthersServed() {
        const ProcessResult call = quorlin({"call", "alpha", "9", "s16", "still here"});
        EXPECT_EQ(call.status, 0) << call.err;
        EXPECT_EQ(call.out, "Result: Parcel(i32 9, token \"quorlin.IEcho\", s16 \"still here\")\n");
    }
};

using ServiceFaults = FaultTest;

TEST_F(ServiceFaults, AServiceKilledMidCallGivesTheCallerDeadObjectPromptly) {
    const pid_t slow = startHangingService();
    auto call = std::async(std::launch::async, [&] {
        return quorlin({"call", "slow", "4", "i32", "1"});
    });
    ASSERT_TRUE(waitUntilInCall());
    const Clock::time_point killed = Clock::now();
    kill(slow, SIGKILL);
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    const ProcessResult result = call.get();
    EXPECT_LT(Clock::now() - killed, kPromptly);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, "Result: Parcel(error DEAD_OBJECT)\n");
    EXPECT_EQ(result.err, "quorlin: Transaction failed: DEAD_OBJECT\n");
    EXPECT_TRUE(eventually([&] {
        return quorlin({"check", "slow"}).out == "Service slow: not found\n";
    }));
}

// Callers queued behind the one being handled are on connections of their
// own: every one of them learns of the death.
TEST_F(ServiceFaults, EveryCallerInFlightGetsDeadObject) {
    const pid_t slow = startHangingService();
    const sp<SocketServiceManager> manager = client();
    std::vector<std::future<status_t>> calls;
    for (int i = 0; i < 4; ++i) {
        sp<IBinder> binder;
        ASSERT_EQ(manager->lookupService(String16("slow"), &binder), OK);
        calls.push_back(std::async(std::launch::async, [binder] {
            Parcel data, reply;
            data.writeInt32(1);
            return binder->sendTransaction(1, data, &reply, 0);
        }));
    }
    ASSERT_TRUE(waitUntilInCall());
    kill(slow, SIGKILL);
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(kPromptly), std::future_status::ready);
        EXPECT_EQ(call.get(), DEAD_OBJECT);
    }
}

using ManagerFaults = FaultTest;

TEST_F(ManagerFaults, AKilledManagerEndsWaitingToolsAndANewOneStartsCleanly) {
    const pid_t echo = startEcho({"alpha"});
    const sp<SocketServiceManager> waitingClient = client();
    kill(managerPid, SIGSTOP);  // requests now wait, unanswered
    auto lookup = std::async(std::launch::async, [&] {
        sp<IBinder> binder;
        return waitingClient->lookupService(String16("alpha"), &binder);
    });
    std::vector<std::future<ProcessResult>> tools;
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"call", "alpha", "1"}, {"list"}, {"check", "alpha"}}) {
        tools.push_back(std::async(std::launch::async, [this, words] { return quorlin(words); }));
    }
    EXPECT_EQ(lookup.wait_for(300ms), std::future_status::timeout) << "the manager answered";

    kill(managerPid, SIGKILL);
    EXPECT_NE(waitForProcess(managerPid, 5000ms), -1);
    managerPid = -1;
    ASSERT_EQ(lookup.wait_for(kPromptly), std::future_status::ready);
    EXPECT_EQ(lookup.get(), DEAD_OBJECT);
    for (auto& tool : tools) {
        ASSERT_EQ(tool.wait_for(kPromptly), std::future_status::ready);
        const ProcessResult result = tool.get();
        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(result.status == 0 || result.status == 10 || result.status == 20)
            << result.status << " " << result.err;
    }
    EXPECT_TRUE(isRunning(echo)) << "the service waits for the next manager";

    // The killed manager left its socket file; a new one takes the path over,
    // and the service registers again.
    ASSERT_GT(startManager(), 0) << managerLog();
    EXPECT_TRUE(eventually([&] {
        return quorlin({"check", "alpha"}).out == "Service alpha: found\n";
    }));
    expectOthersServed();
}

struct BadClientCase {
    const char* what;
    std::function<bool(RawPeer&)> send;
    const char* logged;
};

// What ctest shows for each case.
void PrintTo(const BadClientCase& badClient, std::ostream* out) {
    *out << badClient.what;
}

Bytes emptyParcel() {
    return {};
}

Bytes lookupPayload() {
    const Bytes frame = nameRequest(FrameType::kLookup, "alpha");
    return Bytes(frame.begin() + sizeof(ipc::FrameHeader), frame.end());
}

class BadClient : public FaultTest, public ::testing::WithParamInterface<BadClientCase> {};

// A client that breaks the protocol is dropped with one line in the log;
// no one else notices.
TEST_P(BadClient, IsDroppedWithOneLogLineWhileOthersAreServed) {
    startEcho({"alpha"});
    RawPeer bad(socketPath);
    ASSERT_TRUE(bad.valid());
    ASSERT_TRUE(GetParam().send(bad)) << GetParam().what;
    EXPECT_TRUE(bad.closedByOtherEnd(kPromptly)) << GetParam().what;
    const std::string expected = "dropped uid " + std::to_string(geteuid()) + ", pid " +
                                 std::to_string(getpid()) + ": " + GetParam().logged;
    EXPECT_EQ(droppedLines(), std::vector<std::string>{expected}) << GetParam().what;
    expectOthersServed();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadClient,
    ::testing::Values(
        BadClientCase{"text that is no frame",
                      [](RawPeer& peer) {
                          const std::string text = "GET / HTTP/1.0\r\n\r\n";
                          return peer.send(Bytes(text.begin(), text.end()));
                      },
                      "oversized frame"},
        BadClientCase{"a length just over the request limit",
                      [](RawPeer& peer) {
                          return peer.send(frameBytes(
                              2, {}, 0, static_cast<uint32_t>(ipc::kMaxManagerRequest + 1)));
                      },
                      "oversized frame"},
        BadClientCase{"the largest length there is",
                      [](RawPeer& peer) { return peer.send(frameBytes(2, {}, 0, 0xFFFFFFFF)); },
                      "oversized frame"},
        BadClientCase{"a frame type only the manager sends",
                      [](RawPeer& peer) { return peer.send(frameBytes(17, emptyParcel())); },
                      "unknown frame type 17"},
        BadClientCase{"a frame type no one sends",
                      [](RawPeer& peer) { return peer.send(frameBytes(99, emptyParcel())); },
                      "unknown frame type 99"},
        BadClientCase{"a payload that is no parcel",
                      [](RawPeer& peer) {
                          return peer.send(frameBytes(2, {9, 9, 9, 9}));
                      },
                      "malformed request"},
        BadClientCase{"a descriptor with a request",
                      [](RawPeer& peer) {
                          return peer.sendWithDescriptors(frameBytes(2, lookupPayload(), 1), 1);
                      },
                      "sent a descriptor"},
        BadClientCase{"five descriptors at once",
                      [](RawPeer& peer) {
                          return peer.sendWithDescriptors(frameBytes(2, lookupPayload(), 1), 5);
                      },
                      "malformed frame"},
        BadClientCase{"a descriptor with a frame that declares none",
                      [](RawPeer& peer) {
                          return peer.sendWithDescriptors(frameBytes(3, lookupPayload()), 1);
                      },
                      "malformed frame"}),
    [](const ::testing::TestParamInfo<BadClientCase>& info) { return caseName(info.param.what); });

using BadClientFaults = FaultTest;

TEST_F(BadClientFaults, AHalfFrameAndThenNothingHoldsUpNoOne) {
    startEcho({"alpha"});
    const size_t before = settledDescriptors(managerPid);
    RawPeer half(socketPath);
    const Bytes request = nameRequest(FrameType::kLookup, "alpha");
    ASSERT_TRUE(half.send(Bytes(request.begin(), request.begin() + request.size() / 2)));
    for (int i = 0; i < 3; ++i) {
        expectOthersServed();
    }
    EXPECT_FALSE(half.closedByOtherEnd(100ms)) << "a slow peer is not a bad one";
    EXPECT_TRUE(droppedLines().empty());
    half.close();
    EXPECT_TRUE(eventually([&] { return openDescriptors(managerPid) == before; }));
}

// A client that sends requests and never reads the answers: the manager
// queues a bounded amount for it, then stops reading it until it catches
// up; nothing is lost, and everyone else is served meanwhile.
TEST_F(BadClientFaults, AClientThatNeverReadsIsHeldBackAndLosesNothing) {
    startEcho({"alpha"});
    RawPeer flood(socketPath);
    const Bytes list = nameRequest(FrameType::kList, "");
    constexpr size_t kMaxRequests = 1000000;
    size_t sent = 0;
    // The socket fills only once the manager stops reading.
    while (sent < kMaxRequests && flood.trySend(list)) {
        ++sent;
    }
    ASSERT_LT(sent, kMaxRequests) << "the manager read without bound";
    expectOthersServed();

    // Once it reads, the manager goes on with what it held back.
    size_t answered = 0;
    ipc::Frame frame;
    while (answered < sent && flood.receive(&frame, kPromptly) == OK) {
        EXPECT_EQ(frame.type, FrameType::kListReply);
        ++answered;
    }
    EXPECT_EQ(answered, sent);
    EXPECT_TRUE(droppedLines().empty());
}

// A service that registers and then never reads its connection: lookups
// of it are granted up to a bound, then fail with WOULD_BLOCK; the manager
// holds a bounded number of descriptors for it; other services go on.
TEST_F(FaultTest, LookupsOfAHungServiceAreBoundedAndOthersAreUnaffected) {
    startEcho({"alpha"});
    const sp<SocketServiceManager> manager = client();
    sp<IBinder> alpha;
    ASSERT_EQ(manager->lookupService(String16("alpha"), &alpha), OK);  // the manager has it now
    const size_t before = settledDescriptors(managerPid);
    RawPeer hung(socketPath);
    ASSERT_EQ(hung.registerName("hung"), OK);

    size_t granted = 0;
    status_t status = OK;
    while (status == OK && granted < 100000) {
        sp<IBinder> binder;
        status = manager->lookupService(String16("hung"), &binder);
        granted += status == OK ? 1 : 0;
    }
    EXPECT_EQ(status, WOULD_BLOCK);
    EXPECT_GE(granted, ipc::kMaxPendingPasses);
    for (int i = 0; i < 100; ++i) {
        sp<IBinder> binder;
        ASSERT_EQ(manager->lookupService(String16("hung"), &binder), WOULD_BLOCK);
    }
    // Its own connection, and at most the passes it has not taken.
    EXPECT_LE(settledDescriptors(managerPid), before + 1 + ipc::kMaxPendingPasses);

    EXPECT_EQ(manager->lookupService(String16("alpha"), &alpha), OK);
    expectOthersServed();

    hung.close();
    EXPECT_TRUE(eventually([&] { return openDescriptors(managerPid) == before; }))
        << "everything held for the hung service goes with it";
    sp<IBinder> gone;
    EXPECT_TRUE(eventually(
        [&] { return manager->lookupService(String16("hung"), &gone) == NAME_NOT_FOUND; }));
}

// A service of this process that the library answers for.
class Quiet : public Service {
  public:
    Quiet() : Service(String16("test.IQuiet")) {}
    status_t onTransaction(uint32_t, const Parcel&, Parcel*, uint32_t,
                           const CallerIdentity&) override {
        return UNKNOWN_TRANSACTION;
    }
};

// The tool asks every listed service for its interface; one that never
// takes its connections must not hold up the listing, nor a call. The
// listing asks for the names of three services in one batch, and those of
// each service with several on one connection: the hung one's two, and
// two of a host of this process between them.
TEST_F(FaultTest, AHungServiceHoldsUpNeitherTheListingNorACall) {
    startEcho({"alpha"});
    ServiceHost host;
    ASSERT_EQ(host.connect(socketPath), OK);
    RawPeer hung(socketPath);
    ASSERT_EQ(host.addService(String16("beta"), sp<Quiet>::make()), OK);
    ASSERT_EQ(hung.registerName("gamma"), OK);
    ASSERT_EQ(host.addService(String16("delta"), sp<Quiet>::make()), OK);
    ASSERT_EQ(hung.registerName("hung"), OK);
    RunOptions bounded = withManager();
    bounded.timeout = 15s;
    const ProcessResult list = runProcess({programPath("quorlin"), "list"}, bounded);
    EXPECT_FALSE(list.timedOut);
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out,
              "Found 5 services:\n0\talpha: [quorlin.IEcho]\n1\tbeta: [test.IQuiet]\n"
              "2\tdelta: [test.IQuiet]\n3\tgamma: []\n4\thung: []\n");
    const ProcessResult call = runProcess({programPath("quorlin"), "call", "hung", "1"}, bounded);
    EXPECT_FALSE(call.timedOut);
    EXPECT_EQ(call.status, 10);
    EXPECT_EQ(call.err, "quorlin: Service hung does not exist\n");
    expectOthersServed();
}

struct BadCallerCase {
    const char* what;
    std::function<bool(RawPeer&)> send;
    bool closes;        // the service closes the connection...
    status_t answered;  // ...or answers with this status
};

void PrintTo(const BadCallerCase& badCaller, std::ostream* out) {
    *out << badCaller.what;
}

class BadCaller : public FaultTest, public ::testing::WithParamInterface<BadCallerCase> {};

Bytes callPayload(const Bytes& parcel) {
    Bytes payload(ipc::kCallPrefixSize + parcel.size(), 0);
    payload[0] = 1;  // code 1, flags 0, call 0, no chain
    std::copy(parcel.begin(), parcel.end(), payload.begin() + ipc::kCallPrefixSize);
    return payload;
}

// What a caller that breaks the protocol gets from a service: its own
// connection closed, or a named status; the service serves on.
TEST_P(BadCaller, GetsItsConnectionClosedOrANamedStatusAndNoOneElseNotices) {
    const pid_t echo = startEcho({"alpha"});
    RawPeer manager(socketPath);
    ipc::UniqueFd connection;
    ASSERT_EQ(manager.lookUp("alpha", &connection), OK);
    RawPeer caller(std::move(connection));
    ASSERT_TRUE(GetParam().send(caller)) << GetParam().what;
    if (GetParam().closes) {
        EXPECT_TRUE(caller.closedByOtherEnd(kPromptly)) << GetParam().what;
    } else {
        ipc::Frame reply;
        ASSERT_EQ(caller.receive(&reply, kPromptly), OK) << GetParam().what;
        ASSERT_EQ(reply.type, FrameType::kReply);
        ASSERT_GE(reply.size, ipc::kReplyPrefixSize);
        EXPECT_TRUE(reply.fds.empty());
        ipc::ReplyHeader header;
        std::memcpy(&header, reply.payload, sizeof(header));
        EXPECT_EQ(header.status, GetParam().answered) << GetParam().what;
    }
    EXPECT_TRUE(isRunning(echo));
    expectOthersServed();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadCaller,
    ::testing::Values(
        BadCallerCase{"a frame type no service takes",
                      [](RawPeer& peer) { return peer.send(frameBytes(2, callPayload({}))); }, true,
                      OK},
        BadCallerCase{"a transaction shorter than its code and flags",
                      [](RawPeer& peer) {
                          return peer.send(frameBytes(32, {1, 0, 0}));
                      },
                      true, OK},
        BadCallerCase{"a length over the largest call",
                      [](RawPeer& peer) {
                          return peer.send(frameBytes(
                              32, {}, 0, static_cast<uint32_t>(ipc::kMaxCallPayload + 1)));
                      },
                      true, OK},
        BadCallerCase{"five descriptors at once",
                      [](RawPeer& peer) {
                          return peer.sendWithDescriptors(frameBytes(32, callPayload({}), 1), 5);
                      },
                      true, OK},
        BadCallerCase{"a descriptor with a call",
                      [](RawPeer& peer) {
                          return peer.sendWithDescriptors(frameBytes(32, callPayload({}), 1), 1);
                      },
                      true, OK},
        BadCallerCase{"a descriptor with a call that declares none",
                      [](RawPeer& peer) {
                          return peer.sendWithDescriptors(frameBytes(32, callPayload({})), 1);
                      },
                      true, OK},
        BadCallerCase{"half a header with descriptors on it",
                      [](RawPeer& peer) {
                          const Bytes header = frameBytes(32, {}, 1);
                          return peer.sendWithDescriptors(Bytes(header.begin(), header.begin() + 4),
                                                          1);
                      },
                      true, OK},
        BadCallerCase{"a parcel that does not decode",
                      [](RawPeer& peer) {
                          return peer.send(frameBytes(32, callPayload({9, 0, 0, 0})));
                      },
                      false, BAD_MESSAGE},
        BadCallerCase{"a file where the parcel has a reference",
                      [](RawPeer& peer) {
                          return peer.sendWithDescriptors(
                              frameBytes(32, callPayload({5, 0, 0, 0, 0, 0, 0, 0}), 1), 1);
                      },
                      true, OK},
        BadCallerCase{"a reference the parcel names but no descriptor",
                      [](RawPeer& peer) {
                          return peer.send(frameBytes(32, callPayload({5, 0, 0, 0, 0, 0, 0, 0})));
                      },
                      false, BAD_MESSAGE},
        BadCallerCase{
            "a retired request for a new connection with a descriptor",
            [](RawPeer& peer) { return peer.sendWithDescriptors(frameBytes(34, {}, 1), 1); }, true,
            OK},
        BadCallerCase{"an attach without its connection",
                      [](RawPeer& peer) { return peer.send(frameBytes(36, {})); }, true, OK},
        BadCallerCase{
            "an attach of a file",
            [](RawPeer& peer) { return peer.sendWithDescriptors(frameBytes(36, {}, 1), 1); }, true,
            OK}),
    [](const ::testing::TestParamInfo<BadCallerCase>& info) { return caseName(info.param.what); });

struct RogueCase {
    const char* mode;
    const char* named;  // the status the tool names
};

void PrintTo(const RogueCase& rogue, std::ostream* out) {
    *out << rogue.mode;
}

class RogueService : public FaultTest, public ::testing::WithParamInterface<RogueCase> {};

// Whatever a service answers, the tool names what went wrong and exits 10.
TEST_P(RogueService, TheToolNamesTheErrorAndExits10) {
    startEcho({"alpha"});
    startRogue({GetParam().mode}, "rogue");
    const ProcessResult call = quorlin({"call", "rogue", "1", "i32", "2"});
    EXPECT_FALSE(call.timedOut);
    EXPECT_EQ(call.status, 10);
    EXPECT_EQ(call.out, std::string("Result: Parcel(error ") + GetParam().named + ")\n");
    EXPECT_EQ(call.err, std::string("quorlin: Transaction failed: ") + GetParam().named + "\n");
    expectOthersServed();
}

INSTANTIATE_TEST_SUITE_P(Answers, RogueService,
                         ::testing::Values(RogueCase{"noise", "PARCEL_TOO_LARGE"},
                                           RogueCase{"wrong-type", "BAD_MESSAGE"},
                                           RogueCase{"bad-parcel", "BAD_MESSAGE"},
                                           RogueCase{"short-reply", "BAD_MESSAGE"},
                                           RogueCase{"claims-descriptor", "BAD_MESSAGE"},
                                           RogueCase{"passes-descriptor", "BAD_MESSAGE"},
                                           RogueCase{"two-replies", "BAD_MESSAGE"},
                                           RogueCase{"half-then-close", "DEAD_OBJECT"},
                                           RogueCase{"close", "DEAD_OBJECT"},
                                           RogueCase{"unnamed-status", "STATUS(12345)"},
                                           RogueCase{"over-limit", "PARCEL_TOO_LARGE"}),
                         [](const ::testing::TestParamInfo<RogueCase>& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

using RogueServiceLimits = FaultTest;

TEST_F(RogueServiceLimits, AReplyOfExactlyTheLimitIsPrintedWhole) {
    startRogue({"exact-limit"}, "rogue");
    const ProcessResult call = quorlin({"call", "rogue", "1"});
    EXPECT_EQ(call.status, 0) << call.err;
    const size_t units = (Parcel::kMaxDataSize - 8) / 2;
    EXPECT_EQ(call.out, "Result: Parcel(s16 \"" + std::string(units, 'x') + "\")\n");
}

// A bad answer to the interface query means the service does not exist for
// call; list still lists everything, with nothing shown for it.
TEST_F(RogueServiceLimits, ABadAnswerToTheInterfaceQueryLeavesTheRestOfTheListing) {
    startEcho({"alpha"});
    for (const char* mode : {"noise", "passes-descriptor", "over-limit", "close"}) {
        startRogue({"--on-query", mode}, "rogue");
        const ProcessResult call = quorlin({"call", "rogue", "1"});
        EXPECT_EQ(call.status, 10) << mode;
        EXPECT_EQ(call.err, "quorlin: Service rogue does not exist\n") << mode;
        const ProcessResult list = quorlin({"list"});
        EXPECT_EQ(list.status, 0) << mode;
        EXPECT_EQ(list.out, "Found 2 services:\n0\talpha: [quorlin.IEcho]\n1\trogue: []\n") << mode;
        kill(services.back(), SIGKILL);
        waitForProcess(services.back(), 5000ms);
        services.pop_back();
        const sp<SocketServiceManager> manager = client();
        ASSERT_TRUE(eventually([&] {
            sp<IBinder> binder;
            return manager->lookupService(String16("rogue"), &binder) == NAME_NOT_FOUND;
        }));
    }
}

}  // namespace
}  // namespace quorlin::testing
