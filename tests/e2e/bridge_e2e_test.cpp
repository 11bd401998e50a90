// quorlin-bridge and quorlin-session --remote: another manager's services,
// reached through a stream, as if they were at home.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform_fixture.h"
#include "process_usage.h"
#include "quorlin/ipc.h"
#include "remote_session.h"
#include "ssh_server.h"
#include "unix_socket.h"

namespace quorlin::testing {
namespace {

using namespace std::chrono_literals;

struct Told : public DeathRecipient {
    void binderDied(const sp<IBinder>& /*who*/) override { ++deaths; }
    std::atomic<int> deaths{0};
};

// How the session reaches the far manager: a bridge started right here, or
// one at the far end of a real SSH connection.
enum class Transport { kPlain, kSsh };

// What ctest shows for each case, here and below.
void PrintTo(Transport transport, std::ostream* out) {
    *out << (transport == Transport::kSsh ? "over ssh" : "plain");
}

class Bridge : public PlatformTest, public ::testing::WithParamInterface<Transport> {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        if (GetParam() != Transport::kSsh) {
            return;
        }
        std::string reason;
        if (!SshServer::available(&reason)) {
            // CI installs what these tests need: there they must run.
            if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') {
                FAIL() << reason;
            }
            GTEST_SKIP() << reason;
        }
        ASSERT_TRUE(ssh.start(&reason)) << reason;
        farBridge = ssh.installForUser(programPath("quorlin-bridge"));
        ASSERT_FALSE(farBridge.empty());
    }

    // The plain transport runs its bridge as `farUser` when it is not root;
    // over SSH the bridge is always the user SSH logs in as.
    std::string transport(uid_t farUser = 0) const {
        if (GetParam() == Transport::kSsh) {
            return ssh.sshCommandLine() + " " + farBridge + " --stdio --socket " + socketPath;
        }
        std::string prefix;
        for (const std::string& word :
             farUser == 0 ? std::vector<std::string>() : asUser(farUser)) {
            prefix += word + " ";
        }
        return localBridgeTransport(socketPath, prefix);
    }
    uid_t farUserOtherThanRoot() const { return GetParam() == Transport::kSsh ? ssh.uid() : 65534; }

    // Runs `script` in a session whose manager is this test's, far away.
    ProcessResult inSession(const std::string& script, uid_t farUser = 0) {
        RunOptions options;
        options.environment["PATH"] = std::string(QUORLIN_BIN_DIR) + ":" + std::getenv("PATH");
        options.environment["FAR"] = socketPath;
        return runProcess({programPath("quorlin-session"), "--remote", transport(farUser), "--",
                           "sh", "-c", script},
                          options);
    }

    // The transport ends under the session: sshd's session is killed, or
    // the plain transport's bridge.
    void cutTransport() {
        if (GetParam() == Transport::kSsh) {
            ssh.killSessions();
            return;
        }
        const pid_t transport = session.transportPid();
        ASSERT_GT(transport, 0);
        kill(transport, SIGKILL);
    }

    // Starts a session in the background and connects this process to it.
    void startSession() {
        ASSERT_TRUE(session.start(transport(), folder)) << readFile(folder + "/session.log");
        ASSERT_EQ(SocketServiceManager::connect(session.socketPath(), &near), OK);
    }

    // The far host's object factory and relay, and a session to reach them.
    void startFactoryAndRelay() {
        for (const char* mode : {"factory", "relay"}) {
            services.push_back(spawnProcess({programPath("quorlin-test-objects"), mode, mode},
                                            withManager(), folder + "/" + mode + ".log"));
        }
        for (const char* name : {"factory", "relay"}) {
            ASSERT_TRUE(eventually([&] { return quorlin({"check", name}).status == 0; })) << name;
        }
        startSession();
    }

    // The object the reply to `code` on `binder` hands, null when none.
    static sp<IBinder> handedBy(const sp<IBinder>& binder, uint32_t code) {
        Parcel reply;
        sp<IBinder> handed;
        EXPECT_EQ(binder->sendTransaction(code, Parcel(), &reply, 0), OK) << code;
        EXPECT_EQ(reply.readStrongBinder(&handed), OK) << code;
        return handed;
    }

    sp<IBinder> findNear(const char* name) {
        sp<IBinder> binder;
        EXPECT_EQ(near->lookupService(String16(name), &binder), OK) << name;
        return binder;
    }

    SshServer ssh;
    std::string farBridge;
    RemoteSession session;
    sp<SocketServiceManager> near;
};

TEST_P(Bridge, TheToolSeesTheFarHostsServicesAsAtHome) {
    ASSERT_EQ(runEcho({"alpha"}).status, 0);
    ASSERT_EQ(runEcho({"--fail-query", "beta"}).status, 0);
    std::string expected;
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"list"},
                                               {"call", "alpha", "7", "i32", "5", "s16", "hi"},
                                               {"check", "beta"},
                                               {"check", "gamma"}}) {
        expected += quorlin(words).out;
    }
    const ProcessResult result = inSession(
        "quorlin list; quorlin call alpha 7 i32 5 s16 hi; quorlin check beta; quorlin check gamma");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
}

// A service started inside registers on the far host, under that host's
// policy for the bridge's user, and its callers there reach it.
TEST_P(Bridge, RegistrationFollowsTheFarHostsPolicyForTheBridgesUser) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run the far bridge as another user";
    }
    const uid_t farUser = farUserOtherThanRoot();
    stopManager();
    ASSERT_GT(startManager({"--allow", std::to_string(farUser) + ":inner.*"}), 0);
    const ProcessResult result = inSession(
        "quorlin-echo --daemon inner.ok >/dev/null && "
        "QUORLIN_SERVICE_MANAGER=$FAR quorlin call inner.ok 3 s16 far; "
        "quorlin-echo --daemon other",
        farUser);
    EXPECT_EQ(result.out, "Result: Parcel(i32 3, token \"quorlin.IEcho\", s16 \"far\")\n")
        << result.err;
    EXPECT_NE(result.err.find("PERMISSION_DENIED"), std::string::npos) << result.err;
    EXPECT_NE(result.status, 0);
}

// Objects cross in both directions and pass on to a third process; a reply
// carrying a file fails by name, as a file cannot leave its host, and the
// connection goes on; what the refused reply carried is released.
TEST_P(Bridge, ReferencesCrossAndFilesAreRefusedByName) {
    ASSERT_NO_FATAL_FAILURE(startFactoryAndRelay());
    const sp<IBinder> factory = findNear("factory");
    Parcel reply;
    ASSERT_EQ(factory->sendTransaction(1, Parcel(), &reply, 0), OK);
    sp<IBinder> counter;
    ASSERT_EQ(reply.readStrongBinder(&counter), OK);
    ASSERT_EQ(counter->sendTransaction(1, Parcel(), &reply, 0), OK);

    Parcel handed;
    ASSERT_EQ(handed.writeStrongBinder(counter), OK);
    ASSERT_EQ(findNear("relay")->sendTransaction(10, handed, &reply, 0), OK);
    Parcel twice;
    twice.writeInt32(2);
    Parcel counted;
    ASSERT_EQ(findNear("relay")->sendTransaction(12, twice, &counted, 0), OK);
    EXPECT_EQ(counted.readInt32(), 3) << "the relay's calls reach the same object";

    Parcel withFile;
    EXPECT_EQ(factory->sendTransaction(3, Parcel(), &withFile, 0), INVALID_OPERATION);
    // The counter's connection closes apart from the call's connection, so
    // its release may come a moment after the answer.
    EXPECT_TRUE(eventually([&] {
        Parcel alive;
        return factory->sendTransaction(2, Parcel(), &alive, 0) == OK && alive.readInt32() == 1;
    })) << "the refused reply's counter is released";
}

// A far object is one reference here however it comes: looked up twice,
// handed by number in replies, or passed on by a third process twice.
TEST_P(Bridge, OneFarObjectIsOneReferenceHere) {
    ASSERT_NO_FATAL_FAILURE(startFactoryAndRelay());
    const sp<IBinder> factory = findNear("factory");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(findNear("factory"), factory) << "two lookups";
    const sp<IBinder> itself[2] = {handedBy(factory, 8), handedBy(factory, 8)};
    ASSERT_NE(itself[0], nullptr);
    EXPECT_EQ(itself[0], itself[1]) << "two replies handing the factory by number";
    EXPECT_EQ(itself[0], factory) << "a reply handing it and a lookup of it";

    const sp<IBinder> counter = handedBy(factory, 1);
    ASSERT_NE(counter, nullptr);
    Parcel handed;
    ASSERT_EQ(handed.writeStrongBinder(counter), OK);
    const sp<IBinder> relay = findNear("relay");
    Parcel reply;
    ASSERT_EQ(relay->sendTransaction(10, handed, &reply, 0), OK);
    const sp<IBinder> passedOn[2] = {handedBy(relay, 18), handedBy(relay, 18)};
    ASSERT_NE(passedOn[0], nullptr);
    EXPECT_EQ(passedOn[0], passedOn[1]) << "what the relay passes on twice";
}

// Calls many times a channel's window, one way and in order, and parcels
// of the largest size, cross whole: the window opens again as the far end
// delivers, and nothing stalls.
TEST_P(Bridge, TrafficPastTheWindowCrossesWholeAndInOrder) {
    services.push_back(spawnProcess({programPath("quorlin-test-objects"), "factory", "factory"},
                                    withManager(), folder + "/factory.log"));
    ASSERT_TRUE(eventually([&] { return quorlin({"check", "factory"}).status == 0; }));
    ASSERT_EQ(runEcho({"alpha"}).status, 0);
    startSession();
    Parcel reply;
    ASSERT_EQ(findNear("factory")->sendTransaction(1, Parcel(), &reply, 0), OK);
    sp<IBinder> counter;
    ASSERT_EQ(reply.readStrongBinder(&counter), OK);
    constexpr int32_t kCalls = 20000;
    for (int32_t i = 1; i <= kCalls; ++i) {
        Parcel data;
        data.writeInt32(i);
        ASSERT_EQ(counter->sendTransaction(3, data, &reply, FLAG_ONEWAY), OK);
    }
    Parcel counted;
    ASSERT_EQ(counter->sendTransaction(2, Parcel(), &counted, 0), OK);
    EXPECT_EQ(counted.readInt32(), kCalls);
    EXPECT_EQ(counted.readInt32(), 1) << "out of order";

    const sp<IBinder> echo = findNear("alpha");
    const std::string large(Parcel::kMaxDataSize / 2 - 64, 'x');
    for (int round = 0; round < 4; ++round) {
        Parcel data;
        data.writeString16(String16(large.c_str()));
        Parcel echoed;
        ASSERT_EQ(echo->sendTransaction(5, data, &echoed, 0), OK);
        EXPECT_GT(echoed.dataSize(), data.dataSize());
    }
}

// A frame that arrives in pieces is waited for, not looked at in a loop:
// half a header left on a connection costs the bridge no CPU, and the
// session's other connections go on.
TEST_P(Bridge, APartFrameIsWaitedForWithoutSpinning) {
    ASSERT_EQ(runEcho({"alpha"}).status, 0);
    startSession();
    ipc::UniqueFd raw;
    ASSERT_EQ(ipc::connectUnix(session.socketPath(), &raw), 0);
    ASSERT_EQ(write(raw.get(), "\x10\0\0", 3), 3);
    const pid_t bridge = session.bridgePid();
    ASSERT_GT(bridge, 0);
    const long before = cpuTicks(bridge);
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpuTicks(bridge) - before, sysconf(_SC_CLK_TCK) / 5) << "the bridge spins";
    EXPECT_NE(findNear("alpha"), nullptr);
}

// When the transport dies, a call in flight fails at once rather than wait
// for its service, death notices fire, and the session's command runs on
// with a manager that answers nothing.
TEST_P(Bridge, WhenTheTransportDiesNothingHangsAndTheCommandRunsOn) {
    ASSERT_EQ(runEcho({"--delay-ms", "600000", "slow"}).status, 0);
    startSession();
    const sp<IBinder> slow = findNear("slow");
    const sp<Told> told = sp<Told>::make();
    ASSERT_EQ(slow->linkToDeath(told), OK);
    auto call = std::async(std::launch::async, [&] {
        Parcel reply;
        return slow->sendTransaction(1, Parcel(), &reply, 0);
    });
    ASSERT_EQ(call.wait_for(200ms), std::future_status::timeout);
    cutTransport();
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call.get(), DEAD_OBJECT);
    EXPECT_TRUE(eventually([&] { return told->deaths == 1; }));
    sp<IBinder> none;
    EXPECT_NE(near->lookupService(String16("slow"), &none), OK);
    EXPECT_TRUE(session.commandRunning());
    EXPECT_EQ(session.stop(), 128 + SIGTERM);
}

// A thousand connections through one bridge at once, each its own channel.
TEST_P(Bridge, AThousandChannelsAtOnce) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1100) {
        GTEST_SKIP() << "needs 1100 descriptors";
    }
    if (GetParam() == Transport::kSsh && geteuid() == 0) {
        // A service holds at most 256 connections of a user other than its
        // own: over SSH every caller is SSH's user, so the service is too.
        stopManager();
        ASSERT_GT(startManager({"--allow", std::to_string(ssh.uid()) + ":alpha"}), 0);
        RunOptions asFarUser = withManager();
        asFarUser.prefix = asUser(ssh.uid());
        const ProcessResult echo = runProcess(
            {ssh.installForUser(programPath("quorlin-echo")), "--daemon", "alpha"}, asFarUser);
        ASSERT_EQ(echo.status, 0) << echo.err;
        services.push_back(std::atoi(echo.out.c_str()));
    } else {
        ASSERT_EQ(runEcho({"alpha"}).status, 0);
    }
    startSession();
    std::vector<sp<IBinder>> references;
    for (int i = 0; i < 1000; ++i) {
        sp<IBinder> reference;
        // A service that has not yet read the connections passed to it
        // makes the next lookups wait (WOULD_BLOCK).
        ASSERT_TRUE(
            eventually([&] { return near->lookupService(String16("alpha"), &reference) == OK; }));
        references.push_back(reference);
    }
    for (const sp<IBinder>& reference : references) {
        Parcel data;
        data.writeInt32(1);
        Parcel reply;
        ASSERT_EQ(reference->sendTransaction(9, data, &reply, 0), OK);
        ASSERT_EQ(reply.readInt32(), 9);
    }
}

struct FailedTransportCase {
    const char* description;
    const char* transport;
    const char* message;
    bool ended;  // the transport ended: the session says what to try
};

void PrintTo(const FailedTransportCase& failed, std::ostream* out) {
    *out << failed.description;
}

class FailedTransport : public ::testing::TestWithParam<FailedTransportCase> {};

// A transport that fails, or reaches no bridge, ends the session with the
// bridge's reason before the command runs, rather than leave it waiting.
TEST_P(FailedTransport, EndsTheSessionBeforeTheCommand) {
    RunOptions options;
    options.environment["PATH"] = std::string(QUORLIN_BIN_DIR) + ":" + std::getenv("PATH");
    const ProcessResult result = runProcess(
        {programPath("quorlin-session"), "--remote", GetParam().transport, "--", "echo", "ran"},
        options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    std::string expected = std::string("quorlin-bridge: ") + GetParam().message + "\n";
    if (GetParam().ended) {
        expected += std::string("quorlin-session: the transport '") + GetParam().transport +
                    "' ended before a bridge greeted; give the far quorlin-bridge's full path if "
                    "it is not on that host's PATH\n";
    }
    EXPECT_EQ(result.err, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, FailedTransport,
    ::testing::Values(
        FailedTransportCase{"it exits at once", "exit 3",
                            "the other end closed the stream before it greeted", true},
        FailedTransportCase{"it finds no bridge",
                            "exec 2>/dev/null; no-such-quorlin-bridge --stdio",
                            "the other end closed the stream before it greeted", true},
        FailedTransportCase{"it answers as something else",
                            "echo 'SSH-2.0-banner and more text'; exec sleep 30",
                            "corrupt stream: the other end is not a quorlin bridge", false}),
    [](const ::testing::TestParamInfo<FailedTransportCase>& info) {
        return caseName(info.param.description);
    });

struct StreamCase {
    const char* description;
    const char* bytes;  // as printf(1) takes them
    const char* message;
};

void PrintTo(const StreamCase& stream, std::ostream* out) {
    *out << stream.description;
}

INSTANTIATE_TEST_SUITE_P(Transports, Bridge, ::testing::Values(Transport::kPlain, Transport::kSsh),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::kSsh ? "over_ssh" : "plain";
                         });

class CorruptStream : public PlatformTest, public ::testing::WithParamInterface<StreamCase> {};

// What the far bridge reads is checked before it is believed: it ends with
// a message, never a crash, and leaves the manager as it was.
TEST_P(CorruptStream, EndsTheBridgeWithAMessage) {
    const std::string hello = "\\15\\0\\0\\0\\0\\0\\0\\0\\1\\0\\0\\0QRLNBRDG";
    std::string bytes = GetParam().bytes;
    for (size_t at; (at = bytes.find("HELLO")) != std::string::npos;) {
        bytes.replace(at, 5, hello);
    }
    const ProcessResult result =
        runProcess({"bash", "-c",
                    "set -o pipefail; printf '" + bytes + "' | " + programPath("quorlin-bridge") +
                        " --stdio --socket " + socketPath + " | cat >/dev/null"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("quorlin-bridge: ") + GetParam().message + "\n");
    EXPECT_EQ(quorlin({"list"}).out, "Found 0 services:\n");
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, CorruptStream,
    ::testing::Values(
        StreamCase{"not a bridge", "SSH-2.0-banner\\n and more text",
                   "corrupt stream: the other end is not a quorlin bridge"},
        StreamCase{"a newer version", "HELLO\\3\\0\\0\\0\\1",
                   "version mismatch: this end speaks version 2, the other end version 3"},
        StreamCase{"the other byte order", "HELLO\\2\\0\\0\\0\\2",
                   "byte order mismatch: this end is little-endian, the other end big-endian"},
        StreamCase{"an unknown kind", "HELLO\\2\\0\\0\\0\\1\\0\\0\\0\\0\\1\\0\\0\\0\\11\\0\\0\\0",
                   "corrupt stream: a message of unknown kind 9"},
        StreamCase{"a frame larger than any",
                   "HELLO\\2\\0\\0\\0\\1\\0\\0\\0\\20\\1\\0\\0\\0\\3\\0\\0\\0",
                   "corrupt stream: a malformed message of kind 3"},
        StreamCase{"a frame too short for its tokens",
                   "HELLO\\2\\0\\0\\0\\1\\10\\0\\0\\0\\1\\0\\0\\0\\3\\1\\0\\0"
                   "\\2\\0\\0\\0\\0\\0\\0\\0",
                   "corrupt stream: a malformed message of kind 3"},
        StreamCase{"a channel number out of order",
                   "HELLO\\2\\0\\0\\0\\1\\0\\0\\0\\0\\2\\0\\0\\0\\2\\0\\0\\0",
                   "corrupt stream: a channel number out of order"},
        StreamCase{"credit for bytes never sent",
                   "HELLO\\2\\0\\0\\0\\1\\0\\0\\0\\0\\1\\0\\0\\0\\2\\0\\0\\0"
                   "\\4\\0\\0\\0\\1\\0\\0\\0\\4\\0\\0\\0\\1\\0\\0\\0",
                   "corrupt stream: credit for bytes never sent"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
        return caseName(info.param.description);
    });

// What the far bridge's standard input and output are, and how it ends.
enum class Inherited { kPipes, kSocket, kFileIn };
enum class Ending { kStreamCloses, kKilledAfterGreeting, kCannotUseIt };

struct InheritedStreamCase {
    const char* description;
    Inherited streams;
    Ending ending;
};

void PrintTo(const InheritedStreamCase& inherited, std::ostream* out) {
    *out << inherited.description;
}

class InheritedStreams : public ::testing::TestWithParam<InheritedStreamCase> {};

bool nonBlocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// The bridge's standard streams are open file descriptions it shares with
// whoever started it (a shell, sshd): whatever becomes of the bridge, the
// next program to use them must find them blocking, as they were.
TEST_P(InheritedStreams, AreLeftAsFound) {
    ipc::UniqueFd bridgeIn, bridgeOut, ourWrite, ourRead;  // ours share the bridge's
    int ends[2];
    int more[2];
    if (GetParam().streams == Inherited::kSocket) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        bridgeIn.reset(ends[1]);
        bridgeOut.reset(dup(ends[1]));
        ourWrite.reset(ends[0]);
        ourRead.reset(dup(ends[0]));
    } else {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(more, O_CLOEXEC), 0);
        bridgeIn.reset(ends[0]);
        ourWrite.reset(ends[1]);
        bridgeOut.reset(more[1]);
        ourRead.reset(more[0]);
    }
    const std::string bridge = programPath("quorlin-bridge");
    if (GetParam().streams == Inherited::kFileIn) {
        bridgeIn.reset(open(bridge.c_str(), O_RDONLY | O_CLOEXEC));  // epoll takes no file
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(bridgeIn.get(), 0);
        dup2(bridgeOut.get(), 1);
        execl(bridge.c_str(), "quorlin-bridge", "--stdio", "--socket", "/nonexistent", nullptr);
        _exit(127);
    }
    if (GetParam().ending == Ending::kKilledAfterGreeting) {
        // The greeting goes out once the stream is set up for the relay.
        pollfd greeting{ourRead.get(), POLLIN, 0};
        ASSERT_EQ(poll(&greeting, 1, 20000), 1);
        kill(pid, SIGKILL);
    } else if (GetParam().ending == Ending::kStreamCloses) {
        shutdown(ourWrite.get(), SHUT_WR);  // the socket's end; a pipe's closes below
        ourWrite.reset();
    }
    EXPECT_NE(waitForProcess(pid, 20s), -1);
    EXPECT_FALSE(nonBlocking(bridgeIn.get()));
    EXPECT_FALSE(nonBlocking(bridgeOut.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, InheritedStreams,
    ::testing::Values(
        InheritedStreamCase{"pipes, the stream closes", Inherited::kPipes, Ending::kStreamCloses},
        InheritedStreamCase{"pipes, killed", Inherited::kPipes, Ending::kKilledAfterGreeting},
        InheritedStreamCase{"a socket, the stream closes", Inherited::kSocket,
                            Ending::kStreamCloses},
        InheritedStreamCase{"a socket, killed", Inherited::kSocket, Ending::kKilledAfterGreeting},
        InheritedStreamCase{"a file it cannot watch", Inherited::kFileIn, Ending::kCannotUseIt}),
    [](const ::testing::TestParamInfo<InheritedStreamCase>& info) {
        return caseName(info.param.description);
    });

}  // namespace
}  // namespace quorlin::testing
