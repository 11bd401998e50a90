// The companion programs' command lines: help and version on standard
// output with status 0, a wrong command line named with status 2.
#include "platform_fixture.h"

namespace quorlin::testing {
namespace {

const char kEchoUsage[] =
    "Usage: quorlin-echo [--daemon] [--fail-query] [--exit-on-call] [--delay-ms N] [--threads N]\n"
    "                    NAME [INTERFACE]\n"
    "       quorlin-echo -h|--help|--version\n";

const char kDescribeUsage[] =
    "Usage: quorlin-describe SERVICE\n"
    "       quorlin-describe -h|--help|--version\n"
    "Prints the interface that SERVICE describes, in the definition language.\n";

struct CommandLineCase {
    const char* name;
    std::vector<std::string> argv;  // the program, then its words
    int status;
    std::string out;
    std::string err;
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// No manager is reachable: a program that tried to serve would say so.
TEST_P(CommandLine, IsAnsweredWithoutStartingTheProgram) {
    std::vector<std::string> argv = GetParam().argv;
    argv[0] = programPath(argv[0]);
    RunOptions options;
    options.environment["QUORLIN_SERVICE_MANAGER"] = "/nonexistent/quorlin/manager.sock";
    const ProcessResult result = runProcess(argv, options);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLine,
    ::testing::Values(
        CommandLineCase{"EchoShortHelp", {"quorlin-echo", "-h"}, 0, kEchoUsage, ""},
        CommandLineCase{"EchoVersion",
                        {"quorlin-echo", "--version"},
                        0,
                        "quorlin-echo " QUORLIN_VERSION "\n",
                        ""},
        CommandLineCase{"EchoWithoutAName",
                        {"quorlin-echo", "--daemon"},
                        2,
                        "",
                        std::string("quorlin-echo: no service name given\n") + kEchoUsage},
        CommandLineCase{"EchoWithAThirdWord",
                        {"quorlin-echo", "a", "b", "c"},
                        2,
                        "",
                        std::string("quorlin-echo: one word too many: c\n") + kEchoUsage},
        CommandLineCase{"SessionVersion",
                        {"quorlin-session", "--version"},
                        0,
                        "quorlin-session " QUORLIN_VERSION "\n",
                        ""},
        CommandLineCase{"DescribeVersion",
                        {"quorlin-describe", "--version"},
                        0,
                        "quorlin-describe " QUORLIN_VERSION "\n",
                        ""},
        CommandLineCase{"DescribeWithoutAName",
                        {"quorlin-describe"},
                        2,
                        "",
                        std::string("quorlin-describe: give one service name\n") + kDescribeUsage},
        CommandLineCase{"DescribeWithoutAManager",
                        {"quorlin-describe", "alpha"},
                        20,
                        "",
                        "quorlin-describe: Service manager failed: DEAD_OBJECT\n"},
        CommandLineCase{"ManagerVersion",
                        {"quorlin-servicemanager", "--version"},
                        0,
                        "quorlin-servicemanager " QUORLIN_VERSION "\n",
                        ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlin::testing
