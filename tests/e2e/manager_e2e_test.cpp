// quorlin-servicemanager's socket: refusals, stale files, clean stops.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform_fixture.h"
#include "unix_socket.h"

#include <cstring>

namespace quorlin::testing {
namespace {

using Manager = PlatformTest;

// Runs quorlin-servicemanager with the given arguments, keeping the caller's options but always
// replacing their timeout with 5000 ms. A manager that starts serving instead of refusing
// therefore cannot hold the test up without bound.
ProcessResult runManager(const std::vector<std::string>& arguments,
                         const RunOptions& options = {}) {
    std::vector<std::string> argv = {programPath("quorlin-servicemanager")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunOptions bounded = options;
    bounded.timeout = std::chrono::milliseconds(5000);
    return runProcess(argv, bounded);
}

// lstat does not follow a symbolic link, so a link counts as present even when its target is gone.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The fixture's manager already listens at socketPath. A second one must find it answering and
// exit with status 1, and the first must still serve afterwards.
TEST_F(Manager, RefusesToStartWhereAnotherManagerAnswers) {
    const ProcessResult second = runManager({"--socket", socketPath});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "quorlin-servicemanager: another service manager answers at " + socketPath + "\n");
    EXPECT_EQ(quorlin({"list"}).status, 0) << "the first manager still serves";
}

TEST_F(Manager, StopsCleanlyOnSigtermOrSigintAndRemovesItsSocket) {
    // Each round stops the current manager with one signal, expects exit status 0 and no socket
    // file left, then starts a fresh manager. That fresh manager is the one the next signal
    // reaches.
    for (const int signal : {SIGTERM, SIGINT}) {
        kill(managerPid, signal);
        EXPECT_EQ(waitForProcess(managerPid, std::chrono::milliseconds(5000)), 0);
        // The stopped process is marked gone before startManager records the new one.
        managerPid = -1;
        EXPECT_FALSE(exists(socketPath));
        ASSERT_GT(startManager(), 0);
    }
}

TEST_F(Manager, ReplacesAStaleSocketFile) {
    stopManager();
    ipc::UniqueFd stale;
    // listenUnix creates the socket file. Closing the descriptor on the next line leaves a file at
    // the path that no process answers.
    ASSERT_EQ(ipc::listenUnix(socketPath, 0600, &stale), 0);
    stale.reset();  // the file stays, and nothing answers there
    ASSERT_TRUE(exists(socketPath));
    ASSERT_GT(startManager(), 0);
    EXPECT_EQ(quorlin({"list"}).out, "Found 0 services:\n");
}

TEST_F(Manager, SocketIsOpenToEveryLocalUser) {
    struct stat info;
    ASSERT_EQ(stat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only the permission bits are compared, so 0666 means every local user may read and write the
    // socket.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(Manager, NeverTakesOverWhatIsNotItsSocket) {
    stopManager();
    {
        std::ofstream file(socketPath);
        file << "precious";
    }
    // A regular file at the path is refused with status 1, and its contents must be left as they
    // were.
    ProcessResult refused = runManager({"--socket", socketPath});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "quorlin-servicemanager: " + socketPath + " exists and is not a socket\n");
    EXPECT_EQ(readFile(socketPath), "precious");

    // The file is moved aside and a symbolic link to it takes its place. The manager must refuse
    // the link itself, and must not write to what the link points at.
    const std::string target = folder + "/target";
    std::rename(socketPath.c_str(), target.c_str());
    ASSERT_EQ(symlink(target.c_str(), socketPath.c_str()), 0);
    refused = runManager({"--socket", socketPath});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "quorlin-servicemanager: " + socketPath + " is a symbolic link\n");
    EXPECT_EQ(readFile(target), "precious");
}

// Whoever may write the folder could take the socket's name before the
// manager starts, sticky bit or not; only root or the manager's own user
// may own it.
TEST_F(Manager, RefusesAFolderOthersMayWriteOrOthersOwn) {
    const std::string open = folder + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // 0777 is world-writable, 01777 adds the sticky bit, and 0775 is only group-writable. All
    // three must be refused with the same message.
    for (const mode_t mode : {0777, 01777, 0775}) {
        chmod(open.c_str(), mode);
        const ProcessResult refused = runManager({"--socket", open + "/manager.sock"});
        EXPECT_EQ(refused.status, 1) << std::oct << mode;
        EXPECT_EQ(refused.err,
                  "quorlin-servicemanager: folder " + open + " is writable by others\n");
    }
    chmod(open.c_str(), 0755);
    // Giving the folder to uid 65534 must succeed for the test to go on, which needs the right to
    // change a file's owner.
    ASSERT_EQ(chown(open.c_str(), 65534, 65534), 0);
    const ProcessResult foreign = runManager({"--socket", open + "/manager.sock"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "quorlin-servicemanager: folder " + open +
                               " belongs to uid 65534, neither root nor this user\n");
    // An empty socket path is a command-line error (status 2), not a refusal of the folder (status
    // 1).
    EXPECT_EQ(runManager({"--socket", ""}).status, 2);
}

// What a supervisor waiting on $NOTIFY_SOCKET hears, or "" after a second.
std::string readiness(int socket) {
    pollfd ready{socket, POLLIN, 0};
    // The buffer starts zero-filled and recv reads at most 63 bytes, so the text always ends in a
    // terminator. A poll timeout, a poll error, or a failed or empty recv gives "".
    char text[64] = {};
    if (poll(&ready, 1, 5000) != 1 || recv(socket, text, sizeof(text) - 1, 0) <= 0) {
        return "";
    }
    return text;
}

// The manager says it is ready once it listens, a service once its names
// are registered, so that what a supervisor starts after them finds them.
TEST_F(Manager, TellsASupervisorWhenItIsReadyAndSoDoesAService) {
    stopManager();
    const std::string path = folder + "/notify";
    // A datagram socket bound at this path stands in for the supervisor. Both the manager and the
    // service send their readiness to it.
    ipc::UniqueFd supervisor(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(supervisor.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0);
    RunOptions notify;
    notify.environment["NOTIFY_SOCKET"] = path;
    ASSERT_GT(startManager({}, notify), 0);
    EXPECT_EQ(readiness(supervisor.get()), "READY=1");

    RunOptions service = withManager();
    service.environment["NOTIFY_SOCKET"] = path;
    // The second READY=1 comes from the service once its names are registered. That is why the
    // check that follows can find alpha at once.
    services.push_back(
        spawnProcess({programPath("quorlin-echo"), "alpha"}, service, folder + "/echo.log"));
    EXPECT_EQ(readiness(supervisor.get()), "READY=1");
    EXPECT_EQ(quorlin({"check", "alpha"}).out, "Service alpha: found\n");
}

TEST_F(Manager, TakesItsPathFromTheEnvironmentAndCreatesItsFolder) {
    const std::string path = folder + "/made/by/env.sock";
    // Only folder/made is created here, so the manager itself must create the missing "by" folder.
    ASSERT_EQ(mkdir((folder + "/made").c_str(), 0755), 0);
    RunOptions options;
    options.environment["QUORLIN_SERVICE_MANAGER"] = path;
    const pid_t pid =
        spawnProcess({programPath("quorlin-servicemanager")}, options, folder + "/env.log");
    EXPECT_TRUE(eventually([&] { return exists(path); }));
    // The client is given the same environment, so it finds the manager through
    // QUORLIN_SERVICE_MANAGER as well.
    const ProcessResult list = runProcess({programPath("quorlin"), "list"}, options);
    EXPECT_EQ(list.out, "Found 0 services:\n");
    kill(pid, SIGTERM);
    EXPECT_EQ(waitForProcess(pid, std::chrono::milliseconds(5000)), 0);
}

// Pages a burst of peers used go back to the system once they leave only
// without the allocator's per-thread cache (bench/load/run.sh measures it).
TEST_F(Manager, RunsWithoutTheAllocatorsPerThreadCacheUnlessToldOtherwise) {
    // /proc/PID/environ separates entries with NUL bytes. Turning each into a newline and adding
    // one in front lets a search for "\nKEY=VALUE\n" match only a whole entry.
    const auto environmentOf = [](pid_t pid) {
        std::string text = readFile("/proc/" + std::to_string(pid) + "/environ");
        std::replace(text.begin(), text.end(), '\0', '\n');
        return "\n" + text;
    };
    EXPECT_NE(environmentOf(managerPid).find("\nGLIBC_TUNABLES=glibc.malloc.tcache_count=0\n"),
              std::string::npos);

    stopManager();
    RunOptions own;
    // A GLIBC_TUNABLES the caller sets is expected to reach the manager unchanged, not be
    // replaced.
    own.environment["GLIBC_TUNABLES"] = "glibc.malloc.check=0";
    ASSERT_GT(startManager({}, own), 0);
    EXPECT_NE(environmentOf(managerPid).find("\nGLIBC_TUNABLES=glibc.malloc.check=0\n"),
              std::string::npos);
    EXPECT_EQ(quorlin({"list"}).out, "Found 0 services:\n");
}

// A manager that cannot read its stop signals could not stop cleanly: it
// does not start, and names the reason.
TEST_F(Manager, SaysWhyItCannotWatchForItsStopSignals) {
    stopManager();
    RunOptions options;
    // The preloaded library makes every signalfd fail with EMFILE, whose text is the "Too many
    // open files" expected below.
    options.environment["LD_PRELOAD"] = programPath("libquorlin-test-no-signalfd.so");
    // Under AddressSanitizer the preloaded library comes before its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Any ASAN_OPTIONS already set are kept, with the link-order check turned off after them.
    options.environment["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    const ProcessResult result = runManager({"--socket", socketPath}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "quorlin-servicemanager: cannot watch for SIGTERM and SIGINT: Too many open files\n");
    // No socket file may be left, so the failure must stop the manager before it listens.
    EXPECT_FALSE(exists(socketPath));
}

TEST(ManagerCommandLine, RejectsWhatItDoesNotKnow) {
    // The cases are an unknown flag, --socket with no value, a uid that is not a number and a
    // negative uid. Each must exit with status 2 and an error naming the program.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--socket"}, {"--allow-uid", "x"}, {"--allow-uid", "-1"}}) {
        const ProcessResult result = runManager(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("quorlin-servicemanager: "), std::string::npos);
    }
}

}  // namespace
}  // namespace quorlin::testing
