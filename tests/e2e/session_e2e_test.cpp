// quorlin-session: a private manager for one command, and nothing left after.
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdlib>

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

TEST(Session, ReportsACommandThatCannotRunOrEndsBySignal) {
    const ProcessResult missing = runSession({"no-such-command-here"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.err,
              "quorlin-session: cannot run no-such-command-here: No such file or directory\n");
    EXPECT_EQ(runSession({"sh", "-c", "kill -9 $$"}).status, 137);
}

TEST(Session, WithoutACommandPrintsUsage) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--"}}) {
        const ProcessResult result = runSession(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "Usage: quorlin-session [--] COMMAND [ARG ...]\n");
    }
}

}  // namespace
}  // namespace quorlin::testing
