// The built quorlin against a real manager and real quorlin-echo services.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <utility>

#include "platform_fixture.h"
#include "quorlin/ipc.h"
#include "unix_socket.h"

namespace quorlin::testing {
namespace {

using Tool = PlatformTest;

// Points the tool at a socket under a folder that does not exist, so no connection can be made.
// The test expects even -h to end with status 20, nothing on stdout and the same message as list,
// so the manager is reached before the word is acted on.
TEST(ToolWithoutManager, EndsWithStatus20) {
    RunOptions options;
    options.environment["QUORLIN_SERVICE_MANAGER"] = "/nonexistent/quorlin/manager.sock";
    for (const char* word : {"list", "-h"}) {
        const ProcessResult result = runProcess({programPath("quorlin"), word}, options);
        EXPECT_EQ(result.status, 20);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "quorlin: Unable to get default service manager!\n");
    }
}

// Takes each connection and closes it at once: what a broken or overloaded
// manager does, or a listener that is no manager at all.
class DroppingListener {
  public:
    // Listens with mode 0600 and starts the dropping thread only when the listen succeeds. F_SETFL
    // 0 clears every status flag, O_NONBLOCK included, so the thread's accept() blocks instead of
    // spinning on EAGAIN.
    explicit DroppingListener(const std::string& path) {
        if (ipc::listenUnix(path, 0600, &mSocket) == 0) {
            fcntl(mSocket.get(), F_SETFL, 0);  // accept() waits
            mThread = std::thread([this] { dropConnections(); });
        }
    }
    // shutdown() makes the blocked accept() fail, which ends dropConnections(); without it join()
    // would wait forever. When the listen failed no thread was started, joinable() is false, and
    // nothing is joined.
    ~DroppingListener() {
        shutdown(mSocket.get(), SHUT_RDWR);  // wakes accept()
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    bool listening() const { return mSocket.valid(); }

  private:
    // Each accepted connection is closed before anything is read or written, so a client sees its
    // peer gone with no reply. The loop ends on the first failing accept(), which the destructor's
    // shutdown() brings about.
    void dropConnections() {
        for (;;) {
            const int connection = accept(mSocket.get(), nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            close(connection);
        }
    }

    ipc::UniqueFd mSocket;
    std::thread mThread;
};

// The socket lives in a private mkdtemp folder. The listener sits in an inner scope so its thread
// is joined before the folder is removed.
TEST(ToolWithBrokenManager, SaysSoWithStatus20InsteadOfAnEmptyAnswer) {
    char folder[] = "/tmp/quorlin-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/manager.sock";
    {
        DroppingListener listener(path);
        ASSERT_TRUE(listener.listening());
        RunOptions options;
        options.environment["QUORLIN_SERVICE_MANAGER"] = path;
        // All three commands that need an answer from the manager must give DEAD_OBJECT and status
        // 20, not an empty listing or result.
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"list"}, std::vector<std::string>{"check", "alpha"},
              std::vector<std::string>{"call", "alpha", "1"}}) {
            std::vector<std::string> argv = {programPath("quorlin")};
            argv.insert(argv.end(), words.begin(), words.end());
            const ProcessResult result = runProcess(argv, options);
            EXPECT_EQ(result.status, 20) << words[0];
            EXPECT_EQ(result.out, "") << words[0];
            EXPECT_EQ(result.err, "quorlin: Service manager failed: DEAD_OBJECT\n") << words[0];
        }
    }
    // Removes the folder together with the socket file that the listener leaves behind.
    runProcess({"rm", "-rf", folder});
}

// Services are listed from index 0, sorted by name. A call sends the code and then each typed
// argument. The echo replies with the code, its interface token and the arguments back, so "7 i32
// 5 s16 hi null" prints Parcel(i32 7, token "alpha.IAlpha", i32 5, s16 "hi", null).
TEST_F(Tool, ListsChecksAndCallsRealServices) {
    startEcho({"alpha", "alpha.IAlpha"});
    startEcho({"beta"});

    const ProcessResult list = quorlin({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "Found 2 services:\n0\talpha: [alpha.IAlpha]\n1\tbeta: [quorlin.IEcho]\n");
    EXPECT_EQ(list.err, "");

    EXPECT_EQ(quorlin({"check", "alpha"}).out, "Service alpha: found\n");
    const ProcessResult missing = quorlin({"check", "gamma"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "Service gamma: not found\n");

    // A name that is not registered still ends with status 0 for check; only the text says "not
    // found".
    const ProcessResult call = quorlin({"call", "alpha", "7", "i32", "5", "s16", "hi", "null"});
    EXPECT_EQ(call.status, 0);
    EXPECT_EQ(call.out, "Result: Parcel(i32 7, token \"alpha.IAlpha\", i32 5, s16 \"hi\", null)\n");
    EXPECT_EQ(call.err, "");
}

TEST_F(Tool, CallCarriesEveryArgumentKindAcrossProcesses) {
    startEcho({"alpha", "alpha.IAlpha"});
    const ProcessResult call =
        quorlin({"call", "alpha", "-1", "i32", "-5", "s16", "caf\xc3\xa9 \"q\"\n", "intent",
                 "action=go", "launchFlags=16", "component=a/b"});
    EXPECT_EQ(call.status, 0);
    EXPECT_EQ(
        call.out,
        "Result: Parcel(i32 -1, token \"alpha.IAlpha\", i32 -5, s16 \"caf\\u00e9 \\\"q\\\"\\n\", "
        "s16 \"go\", i32 -1, i32 -1, i32 16, s16 \"a/b\", i32 0, i32 -1)\n");
}

// "i32" with no value that follows is an argument error with status 10. The call still goes out
// with what was written by then (code 3 and the token), its result is the first line of stdout,
// and the usage text follows.
TEST_F(Tool, ArgumentErrorStillSendsWhatWasWritten) {
    startEcho({"alpha", "alpha.IAlpha"});
    const ProcessResult call = quorlin({"call", "alpha", "3", "i32"});
    EXPECT_EQ(call.status, 10);
    EXPECT_EQ(call.err, "quorlin: no integer supplied for 'i32'\n");
    EXPECT_EQ(call.out.substr(0, call.out.find('\n') + 1),
              "Result: Parcel(i32 3, token \"alpha.IAlpha\")\n");
    EXPECT_NE(call.out.find("Usage: quorlin"), std::string::npos);
}

// A service whose interface query fails, or that gives an empty name, lists as [] and is reported
// as not existing for call, with nothing on stdout.
TEST_F(Tool, ServicesWithoutAnInterfaceNameDoNotExistForCall) {
    startEcho({"failing", "--fail-query"});
    startEcho({"empty", ""});
    EXPECT_EQ(quorlin({"list"}).out, "Found 2 services:\n0\tempty: []\n1\tfailing: []\n");
    for (const char* name : {"failing", "empty"}) {
        const ProcessResult call = quorlin({"call", name, "1"});
        EXPECT_EQ(call.status, 10);
        EXPECT_EQ(call.out, "");
        EXPECT_EQ(call.err, std::string("quorlin: Service ") + name + " does not exist\n");
    }
}

// A service written by hand has no description; the library says so for it.
TEST_F(Tool, DescribeTellsAHandWrittenServiceFromAMissingOne) {
    // Both cases end with status 10 and an empty stdout; only the message separates a registered
    // service without a description from a name that is not registered.
    startEcho({"alpha", "alpha.IAlpha"});
    const std::pair<const char*, const char*> cases[] = {
        {"alpha", "quorlin-describe: alpha does not describe its interface\n"},
        {"gamma", "quorlin-describe: Service gamma does not exist\n"},
    };
    for (const auto& [name, message] : cases) {
        const ProcessResult result =
            runProcess({programPath("quorlin-describe"), name}, withManager());
        EXPECT_EQ(result.status, 10) << name;
        EXPECT_EQ(result.out, "") << name;
        EXPECT_EQ(result.err, message) << name;
    }
}

// --exit-on-call makes the echo exit on the call. The reply then holds only the error, the tool
// reports the failed transaction with status 10, and the poll confirms the process is gone.
TEST_F(Tool, AServiceThatDiesDuringACallGivesDeadObject) {
    const pid_t pid = startEcho({"dies", "--exit-on-call"});
    const ProcessResult call = quorlin({"call", "dies", "3", "i32", "1"});
    EXPECT_EQ(call.status, 10);
    EXPECT_EQ(call.out, "Result: Parcel(error DEAD_OBJECT)\n");
    EXPECT_EQ(call.err, "quorlin: Transaction failed: DEAD_OBJECT\n");
    EXPECT_TRUE(eventually([&] { return !isRunning(pid); }));
}

// The second registration of the same name is refused even with another interface. The manager
// logs the refusal and the listing keeps the first registration's interface.
TEST_F(Tool, ADuplicateRegistrationIsRefused) {
    startEcho({"alpha", "alpha.IAlpha"});
    const ProcessResult second = runEcho({"alpha", "other.IOther"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "quorlin-echo: cannot register alpha: ALREADY_EXISTS\n");
    EXPECT_NE(managerLog().find("refused \"alpha\""), std::string::npos) << managerLog();
    EXPECT_EQ(quorlin({"list"}).out, "Found 1 services:\n0\talpha: [alpha.IAlpha]\n");
}

// The manager frees the name only after it notices the killed process, so the check is polled.
// Registering the name again then shows the new interface.
TEST_F(Tool, ANameIsReleasedWhenItsProcessIsKilled) {
    const pid_t pid = startEcho({"alpha"});
    kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] {
        return quorlin({"check", "alpha"}).out == "Service alpha: not found\n";
    }));
    EXPECT_NE(managerLog().find("\"alpha\" left"), std::string::npos);
    startEcho({"alpha", "again.IAgain"});
    EXPECT_EQ(quorlin({"list"}).out, "Found 1 services:\n0\talpha: [again.IAgain]\n");
}

// Text from other processes reaches the listing only as printable ASCII,
// one line per service, in UTF-16 code-unit order.
TEST_F(Tool, ListingNarrowsForeignTextAndSortsByCodeUnits) {
    startEcho({"\xc3\xa9t\xc3\xa9", "caf\xc3\xa9\x1b[31m\nred"});
    startEcho({"\xee\x80\x80"});      // U+E000
    startEcho({"\xf0\x9f\x98\x80"});  // U+1F600: surrogates D83D DE00
    startEcho({"B"});
    startEcho({"a"});
    const ProcessResult list = quorlin({"list"});
    EXPECT_EQ(list.out,
              "Found 5 services:\n"
              "0\tB: [quorlin.IEcho]\n"
              "1\ta: [quorlin.IEcho]\n"
              "2\t?t?: [caf??[31m?red]\n"
              "3\t??: [quorlin.IEcho]\n"
              "4\t?: [quorlin.IEcho]\n");
    // Narrowing only changes the display: check with the original UTF-8 name still finds the
    // service.
    EXPECT_EQ(quorlin({"check", "\xc3\xa9t\xc3\xa9"}).out, "Service \xc3\xa9t\xc3\xa9: found\n");
}

TEST_F(Tool, InvalidNamesAreRefused) {
    // 255 characters is accepted. Refused with BAD_VALUE are 256 characters, the control byte
    // 0x01, a tab, and the C1 control U+0085 (bytes C2 85).
    const std::string longest(255, 'n');
    startEcho({longest});
    for (const std::string& name : {std::string(256, 'n'), std::string("bad\x01"),
                                    std::string("tab\there"), std::string("c1\xc2\x85")}) {
        const ProcessResult result = runEcho({name});
        EXPECT_EQ(result.status, 1) << name;
        EXPECT_EQ(result.err, "quorlin-echo: cannot register " + name + ": BAD_VALUE\n");
    }
    EXPECT_EQ(quorlin({"check", longest}).out, "Service " + longest + ": found\n");
}

// 9 × 60,000 characters × 2 bytes = 1,080,000 bytes, above 1 MiB (1,048,576). The failure appears
// both as the reply's error and as status 10.
TEST_F(Tool, ACallOverTheParcelLimitFailsWithANamedStatus) {
    startEcho({"alpha", "alpha.IAlpha"});
    // Nine words of 60,000 characters: over 1 MiB once encoded as UTF-16.
    std::vector<std::string> words = {"call", "alpha", "1"};
    for (int i = 0; i < 9; ++i) {
        words.push_back("s16");
        words.push_back(std::string(60000, 'x'));
    }
    const ProcessResult tooLarge = quorlin(words);
    EXPECT_EQ(tooLarge.status, 10);
    EXPECT_EQ(tooLarge.out, "Result: Parcel(error PARCEL_TOO_LARGE)\n");
    EXPECT_EQ(tooLarge.err, "quorlin: Transaction failed: PARCEL_TOO_LARGE\n");

    // 3 + 2 × 4 = 11 keeps "call alpha 1" and four s16 pairs, so 240,000 characters. The expected
    // size is the header plus, for each word, ', s16 ""' and its 60,000 characters.
    words.resize(3 + 2 * 4);  // 480,000 bytes of text: within the limit
    const ProcessResult fits = quorlin(words);
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.out.size(),
              std::string("Result: Parcel(i32 1, token \"alpha.IAlpha\")\n").size() +
                  4 * (std::string(", s16 \"\"").size() + 60000));
}

// Needs root, so that setpriv can run the echo as uid and gid 65534 with no supplementary groups.
// The default manager refuses that uid and logs it. A manager restarted with --allow-uid 65534
// accepts it, and the call returns the code and token.
TEST_F(Tool, RegistrationIsRefusedToAnotherUserUnlessAllowed) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run a service as another user";
    }
    RunOptions nobody;
    nobody.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const ProcessResult refused = runEcho({"beta"}, nobody);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "quorlin-echo: cannot register beta: PERMISSION_DENIED\n");
    EXPECT_NE(managerLog().find("refused \"beta\" to uid 65534"), std::string::npos);

    stopManager();
    ASSERT_GT(startManager({"--allow-uid", "65534"}), 0);
    startEcho({"beta"}, nobody);
    const ProcessResult call = quorlin({"call", "beta", "2"});
    EXPECT_EQ(call.out, "Result: Parcel(i32 2, token \"quorlin.IEcho\")\n");
}

// A manager restart loses nothing: services keep serving the calls they
// have, and register again with the manager that takes the path over.
TEST_F(Tool, AKilledManagerIsReplacedAndServicesRegisterAgain) {
    // gamma delays its answers by 1500 ms, so the call started below is still open when the
    // manager is killed.
    startEcho({"alpha"});
    startEcho({"beta"});
    startEcho({"--delay-ms", "1500", "gamma"});
    // Looked up before the manager goes: the call needs the service alone.
    sp<SocketServiceManager> manager;
    ASSERT_EQ(SocketServiceManager::connect(socketPath, &manager), OK);
    const sp<IBinder> gamma = manager->findService(String16("gamma"));
    ASSERT_NE(gamma, nullptr);
    // The manager answers the lookup before it hands the service its end:
    // an answered query shows that the service has it, so the manager's
    // death below cannot take it.
    Parcel query, descriptor;
    ASSERT_EQ(gamma->sendTransaction(INTERFACE_QUERY_CODE, query, &descriptor, 0), OK);
    // Sends code 5 with the value 7 on its own thread. The first int of the reply is expected to
    // be the code, 5, and not the 7.
    auto inFlight = std::async(std::launch::async, [&] {
        Parcel data, reply;
        data.writeInt32(7);
        const status_t status = gamma->sendTransaction(5, data, &reply, 0);
        return std::make_pair(status, reply.readInt32());
    });
    // While no manager listens, list ends with status 20; the in-flight call to gamma is not
    // affected.
    kill(managerPid, SIGKILL);
    waitForProcess(managerPid, std::chrono::milliseconds(5000));
    managerPid = -1;
    EXPECT_EQ(quorlin({"list"}).status, 20);

    // The new manager takes over the same path. The services register again by themselves, so the
    // full listing is polled for.
    ASSERT_GT(startManager(), 0);
    const std::string all =
        "Found 3 services:\n0\talpha: [quorlin.IEcho]\n1\tbeta: [quorlin.IEcho]\n"
        "2\tgamma: [quorlin.IEcho]\n";
    EXPECT_TRUE(eventually([&] { return quorlin({"list"}).out == all; }));
    EXPECT_EQ(inFlight.get(), std::make_pair(status_t{OK}, 5)) << "the echo answers the code first";
}

// Output that cannot be written fails the run, which says why on stderr:
// a full disk, or standard output closed (and not taken over by the
// manager's socket, which would then get the output).
TEST_F(Tool, OutputThatCannotBeWrittenIsAWriteError) {
    // /dev/full makes writes fail with ENOSPC, and ">&-" closes fd 1. sh passes the program as $0
    // and the word as $1, and exec keeps the redirection for the tool itself. Both list and -h
    // must fail with status 10, and the manager log must show no "dropped".
    startEcho({"alpha"});
    const std::pair<const char*, const char*> cases[] = {{">/dev/full", "No space left on device"},
                                                         {">&-", "Bad file descriptor"}};
    for (const auto& [redirection, reason] : cases) {
        for (const char* word : {"list", "-h"}) {
            const ProcessResult result =
                runProcess({"sh", "-c", std::string("exec \"$0\" \"$1\" ") + redirection,
                            programPath("quorlin"), word},
                           withManager());
            EXPECT_EQ(result.status, 10) << word << redirection;
            EXPECT_EQ(result.err, std::string("quorlin: write error: ") + reason + "\n")
                << word << redirection;
        }
    }
    EXPECT_EQ(managerLog().find("dropped"), std::string::npos) << managerLog();
}

// The services of a listing are asked at once: stopped ones cost the listing
// one query bound in all, not one each, and the lines stay in order.
TEST_F(Tool, StoppedServicesCostTheListingOneBound) {
    // b, d and f are stopped with SIGSTOP and never answer the interface query, so they list as
    // []. With a 1-second bound, finishing under 2.5 s shows the queries overlap. SIGCONT resumes
    // them afterwards.
    std::vector<pid_t> stopped;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        const pid_t pid = startEcho({name});
        if (name[0] == 'b' || name[0] == 'd' || name[0] == 'f') {
            stopped.push_back(pid);
            kill(pid, SIGSTOP);
        }
    }
    RunOptions options = withManager();
    options.environment["QUORLIN_TIMEOUT"] = "1";
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult list = runProcess({programPath("quorlin"), "list"}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    for (const pid_t pid : stopped) {
        kill(pid, SIGCONT);
    }
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out,
              "Found 6 services:\n0\ta: [quorlin.IEcho]\n1\tb: []\n2\tc: [quorlin.IEcho]\n"
              "3\td: []\n4\te: [quorlin.IEcho]\n5\tf: []\n");
    // One after another the three would take three seconds.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// QUORLIN_TIMEOUT bounds the call; a value that is not a number of seconds
// is a wrong command line.
TEST_F(Tool, QuorlinTimeoutBoundsTheCallAndMustBeANumber) {
    // slow delays its reply by 3000 ms, so a 0.2 s bound times out and still prints the error
    // reply. The other values are refused before any call, with an empty stdout. Only "0.2" starts
    // with '0', which picks the expected output.
    startEcho({"--delay-ms", "3000", "slow"});
    const std::pair<const char*, const char*> cases[] = {
        {"0.2", "quorlin: Transaction failed: TIMED_OUT\n"},
        {"abc", "quorlin: invalid QUORLIN_TIMEOUT: abc\n"},
        {"-1", "quorlin: invalid QUORLIN_TIMEOUT: -1\n"},
        {"86400.5", "quorlin: invalid QUORLIN_TIMEOUT: 86400.5\n"},
        {"1e999", "quorlin: invalid QUORLIN_TIMEOUT: 1e999\n"},
    };
    for (const auto& [value, err] : cases) {
        RunOptions options = withManager();
        options.environment["QUORLIN_TIMEOUT"] = value;
        const ProcessResult result =
            runProcess({programPath("quorlin"), "call", "slow", "1"}, options);
        EXPECT_EQ(result.status, 10) << value;
        EXPECT_EQ(result.err, err) << value;
        EXPECT_EQ(result.out, value[0] == '0' ? "Result: Parcel(error TIMED_OUT)\n" : "") << value;
    }
}

}  // namespace
}  // namespace quorlin::testing
