// quorlin-session: a private manager for one command, and nothing left after.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "platform_fixture.h"

namespace quorlin::testing {
namespace {

ProcessResult runSession(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {programPath("quorlin-session")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunOptions options;
    options.environment["PATH"] = std::string(QUORLIN_BIN_DIR) + ":" + std::getenv("PATH");
    return runProcess(argv, options);
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

TEST(Session, RunsTheCommandAgainstAPrivateManagerAndPassesOnItsStatus) {
    const ProcessResult result = runSession(
        {"--", "sh", "-c",
         "dirname \"$QUORLIN_SERVICE_MANAGER\"; stat -c %a \"$(dirname "
         "\"$QUORLIN_SERVICE_MANAGER\")\"; quorlin-echo --daemon alpha >/dev/null && quorlin "
         "list; exit 7"});
    EXPECT_EQ(result.status, 7) << result.err;
    const std::string folder = result.out.substr(0, result.out.find('\n'));
    EXPECT_EQ(result.out.substr(folder.size() + 1),
              "700\nFound 1 services:\n0\talpha: [quorlin.IEcho]\n");
    EXPECT_FALSE(exists(folder)) << "the private folder is removed";
}

TEST(Session, ServicesEndWithTheSession) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const ProcessResult result = runSession({"quorlin-echo", "--daemon", "alpha"});
    ASSERT_EQ(result.status, 0) << result.err;
    const pid_t service = std::atoi(result.out.c_str());
    EXPECT_TRUE(eventually([&] { return !isRunning(service); }));
}

// A daemon that left the command's session, a process that ignores the
// manager's going away, and one that ignores SIGTERM too: the session ends
// each of them before it returns. The command waits until the last one
// ignores SIGTERM (bit 14 of SigIgn); before that, it would end as the
// plain sleep does.
TEST(Session, EverythingTheCommandStartedEndsWithIt) {
    const ProcessResult result = runSession(
        {"sh", "-c",
         "quorlin-echo --daemon alpha || exit 1; "
         "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!; "
         "setsid sh -c \"trap '' TERM; exec sleep 1000\" </dev/null >/dev/null 2>&1 & "
         "stubborn=$!; echo $stubborn; "
         "until [ $((0x$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$stubborn/status) & 0x4000)) "
         "-ne 0 ]; do sleep 0.01; done"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream pids(result.out);
    std::vector<pid_t> started;
    for (pid_t pid; pids >> pid;) {
        started.push_back(pid);
    }
    ASSERT_EQ(started.size(), 3u) << result.out;
    for (const pid_t pid : started) {
        EXPECT_FALSE(isRunning(pid)) << pid << " outlived the session";
        kill(pid, SIGKILL);
    }
}

// An ignored signal stays ignored across exec: the session's own choices
// (it ignores SIGPIPE) must not reach the command, or a pipeline would end
// with "Broken pipe" errors instead of quietly.
TEST(Session, TheCommandStartsWithDefaultSignalsAndNoneBlocked) {
    const ProcessResult result =
        runSession({"bash", "-c",
                    "grep -E '^Sig(Blk|Ign):' /proc/self/status; yes | head -1; "
                    "echo ${PIPESTATUS[0]}"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\ny\n141\n");
    EXPECT_EQ(result.err, "");
}

TEST(Session, ReportsACommandThatCannotRunOrEndsBySignal) {
    const ProcessResult missing = runSession({"no-such-command-here"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.err,
              "quorlin-session: cannot run no-such-command-here: No such file or directory\n");
    EXPECT_EQ(runSession({"sh", "-c", "kill -9 $$"}).status, 137);
}

TEST(Session, WithoutACommandPrintsUsage) {
    const std::string usage =
        "Usage: quorlin-session [--remote TRANSPORT] [--] COMMAND [ARG ...]\n"
        "       quorlin-session -h|--help|--version\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "quorlin-session: no command given\n"},
        {{"--"}, "quorlin-session: no command given\n"},
        {{"--remote", "true", "--"}, "quorlin-session: no command given\n"},
        {{"--remote"}, "quorlin-session: --remote needs a transport command\n"},
        {{"--remote", ""}, "quorlin-session: --remote needs a transport command\n"},
    };
    for (const auto& [arguments, message] : cases) {
        const ProcessResult result = runSession(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, message + usage);
    }
}

}  // namespace
}  // namespace quorlin::testing
