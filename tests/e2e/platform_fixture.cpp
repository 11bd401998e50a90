// Starting and tearing down a private platform for each end-to-end test.
#include "platform_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "unix_socket.h"

namespace quorlin::testing {

void PlatformTest::SetUp() {
    // Daemons that outlive their parent become this process's children, so
    // teardown can reap them and no test leaves one behind.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // mkdtemp fills in the six X's in place, so `pattern` must be a writable array; once the call
    // succeeds it holds the new folder's name.
    char pattern[] = "/tmp/quorlin-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    chmod(folder.c_str(), 0755);  // reachable by the other user some tests run as
    socketPath = folder + "/manager.sock";
    managerLogPath = folder + "/manager.log";
    // startManager returns -1 when no connection to the socket ever succeeds, which stops the test
    // here.
    ASSERT_GT(startManager(), 0);
}

void PlatformTest::TearDown() {
    // Every service the fixture recorded is killed and reaped before the manager is stopped. Each
    // reap waits at most five seconds.
    for (const pid_t pid : services) {
        kill(pid, SIGKILL);
        waitForProcess(pid, std::chrono::milliseconds(5000));
    }
    stopManager();
    // Removes the socket and the logs along with the folder.
    runProcess({"rm", "-rf", folder});
}

pid_t PlatformTest::startManager(const std::vector<std::string>& arguments,
                                 const RunOptions& extra) {
    std::vector<std::string> argv = {programPath("quorlin-servicemanager"), "--socket", socketPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    managerPid = spawnProcess(argv, extra, managerLogPath);
    // The manager counts as started only once a connection to socketPath succeeds. The probe
    // descriptor closes when it leaves scope.
    const bool answers = eventually([&] {
        ipc::UniqueFd probe;
        return ipc::connectUnix(socketPath, &probe) == 0;
    });
    return answers ? managerPid : -1;
}

void PlatformTest::stopManager() {
    // A second call, such as TearDown after a test has already stopped the manager, does nothing
    // because managerPid was reset to -1.
    if (managerPid > 0) {
        kill(managerPid, SIGTERM);
        // After SIGTERM the manager is expected to exit with status 0.
        EXPECT_EQ(waitForProcess(managerPid, std::chrono::milliseconds(5000)), 0);
        managerPid = -1;
    }
}

RunOptions PlatformTest::withManager() const {
    RunOptions options;
    options.environment["QUORLIN_SERVICE_MANAGER"] = socketPath;
    if (!trustedManagerUid.empty()) {
        options.environment["QUORLIN_SERVICE_MANAGER_UID"] = trustedManagerUid;
    }
    return options;
}

ProcessResult PlatformTest::quorlin(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {programPath("quorlin")};
    argv.insert(argv.end(), words.begin(), words.end());
    return runProcess(argv, withManager());
}

ProcessResult PlatformTest::runEcho(const std::vector<std::string>& arguments,
                                    const RunOptions& extra) {
    std::vector<std::string> argv = {programPath("quorlin-echo"), "--daemon"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunOptions options = withManager();
    // Only the prefix is taken from `extra`; the environment always comes from withManager.
    options.prefix = extra.prefix;
    const ProcessResult result = runProcess(argv, options);
    if (result.status == 0) {
        // With --daemon the program's standard output is read as the daemon's pid. It joins
        // `services`, so TearDown kills it.
        services.push_back(std::atoi(result.out.c_str()));
    }
    return result;
}

pid_t PlatformTest::startEcho(const std::vector<std::string>& arguments, const RunOptions& extra) {
    const ProcessResult result = runEcho(arguments, extra);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(result.timedOut) << "the daemon kept the caller's output open";
    return result.status == 0 ? services.back() : -1;
}

void PlatformTest::killService(pid_t pid) {
    kill(pid, SIGKILL);
    // The pid leaves `services` so that TearDown does not kill it a second time.
    EXPECT_NE(waitForProcess(pid, std::chrono::milliseconds(5000)), -1);
    std::erase(services, pid);
}

bool isRunning(pid_t pid) {
    // A child of this process, or one adopted as subreaper, stays a zombie until it is waited on.
    // Reaping it here makes an ended child read as not running.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
        return false;  // reaped just now: it had ended
    }
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The stat line reads "pid (comm) state ...", and comm may itself hold ')'. The state letter
    // therefore sits two characters past the last ')': "42 (echo) S 1" gives 'S'. An empty or
    // short read gives false.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool canRunAsAnotherUser() {
    // Switching to another uid needs root, and asUser relies on an executable setpriv.
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

std::vector<std::string> asUser(uid_t uid) {
    const std::string id = std::to_string(uid);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

std::string caseName(const char* description) {
    std::string name;
    for (const char* c = description; *c != '\0'; ++c) {
        // The cast keeps isalnum defined for bytes above 127. For example, "its process is killed"
        // becomes "its_process_is_killed".
        name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
    }
    return name;
}

}  // namespace quorlin::testing
