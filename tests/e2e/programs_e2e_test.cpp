// The companion programs' command lines: help and version on standard
// output with status 0, a wrong command line named with status 2.
#include "platform_fixture.h"

namespace quorlin::testing {
namespace {

// For -h this is all of standard output. In the status-2 echo cases it follows the one-line
// complaint on standard error.
const char kEchoUsage[] =
    "Usage: quorlin-echo [--daemon] [--fail-query] [--exit-on-call] [--delay-ms N] [--threads N]\n"
    "                    [--] NAME [INTERFACE]\n"
    "       quorlin-echo -h|--help|--version\n"
    "Ranges: --delay-ms 0 to 3600000 (default 0); --threads 1 to 64 (default 8).\n";

// Follows the complaint when quorlin-describe is given no service name.
const char kDescribeUsage[] =
    "Usage: quorlin-describe [--] SERVICE\n"
    "       quorlin-describe -h|--help|--version\n"
    "Prints the interface that SERVICE describes, in the definition language.\n";

// One run of a program. Its exit status, standard output and standard error must each match
// exactly.
struct CommandLineCase {
    // Printed by PrintTo and used as the generated test's name, so it must be unique among the
    // cases.
    const char* name;
    std::vector<std::string> argv;  // the program, then its words
    // 0 for help and version, 2 for a refused command line, 1 when the line was accepted and the
    // program then failed, and 20 for quorlin-describe with no manager.
    int status;
    std::string out;
    std::string err;
};

// What ctest shows for each case.
void PrintTo(const CommandLineCase& line, std::ostream* out) {
    *out << line.name;
}

// A number that is refused, and the line that says so.
CommandLineCase badManagerValue(const char* name, const char* option, const char* value) {
    // Each refused manager value expects status 2, nothing on standard output, and the option and
    // value quoted verbatim. An empty value therefore ends the line with ": " and a newline.
    return {name,
            {"quorlin-servicemanager", option, value},
            2,
            "",
            std::string("quorlin-servicemanager: bad value for ") + option + ": " + value + "\n"};
}

// Values within every range get past the command line to the socket, which
// cannot be made where no folder is.
const char kManagerStarted[] =
    "quorlin-servicemanager: cannot use folder /nonexistent/quorlin: No such file or directory\n";
// Status 1 with this line shows that echo accepted its options and only then failed to reach a
// manager at the missing socket.
const char kEchoStarted[] = "quorlin-echo: no service manager answers: DEAD_OBJECT\n";
// One message for every refused --threads value, without the usage text after it.
const char kEchoThreads[] = "quorlin-echo: --threads needs a number from 1 to 64\n";
// One message for every refused --delay-ms value, including values too large for a 64-bit signed
// type.
const char kEchoDelay[] = "quorlin-echo: --delay-ms needs a number of milliseconds up to 3600000\n";

// Each CommandLineCase becomes one test of the same body.
class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// No manager is reachable: a program that tried to serve would say so.
TEST_P(CommandLine, IsAnsweredWithoutStartingTheProgram) {
    // A copy is taken because argv[0] is replaced by the built program's path.
    std::vector<std::string> argv = GetParam().argv;
    argv[0] = programPath(argv[0]);
    RunOptions options;
    // This socket sits under a folder that does not exist, so a program that gets past its command
    // line cannot reach a running manager. The manager also cannot create its socket there, which
    // kManagerStarted shows.
    options.environment["QUORLIN_SERVICE_MANAGER"] = "/nonexistent/quorlin/manager.sock";
    const ProcessResult result = runProcess(argv, options);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, GetParam().err);
}

// The refused values are one past each upper bound: 31536001 is one past 31536000, the seconds in
// 365 days. Likewise 8193, 65537, 1073741825 and 1048577 are one past 8192, 65536, 2^30 and 2^20.
// 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value. The two bound cases
// expect status 1, which shows those values were accepted.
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
                        ""},
        // Numbers: too big for any type, past the range, negative, empty,
        // with something after them, and at both ends of every range.
        badManagerValue("ManagerIdleTooBigForTheType", "--idle-timeout", "18446744073709551616"),
        badManagerValue("ManagerIdleWhoseDeadlineOverflowed", "--idle-timeout", "9223372036854775"),
        badManagerValue("ManagerIdlePastAYear", "--idle-timeout", "31536001"),
        badManagerValue("ManagerIdleNegative", "--idle-timeout", "-1"),
        badManagerValue("ManagerIdleEmpty", "--idle-timeout", ""),
        badManagerValue("ManagerIdleWithAUnit", "--idle-timeout", "60s"),
        badManagerValue("ManagerIdleWithASign", "--idle-timeout", "+60"),
        badManagerValue("ManagerConnectionsZero", "--user-connections", "0"),
        badManagerValue("ManagerConnectionsPastTheRange", "--user-connections", "8193"),
        badManagerValue("ManagerConnectionsTooBigForSizeT", "--user-connections",
                        "99999999999999999999999"),
        badManagerValue("ManagerDescriptorsPastTheRange", "--user-descriptors", "65537"),
        badManagerValue("ManagerDescriptorsNegative", "--user-descriptors", "-64"),
        badManagerValue("ManagerQueuedBytesPastTheRange", "--user-queued-bytes", "1073741825"),
        badManagerValue("ManagerQueuedBytesWithASpace", "--user-queued-bytes", " 1024"),
        badManagerValue("ManagerNamesPastTheRange", "--user-names", "1048577"),
        badManagerValue("ManagerNamesEmpty", "--user-names", ""),
        badManagerValue("ManagerUidNoUser", "--allow-uid", "4294967295"),
        badManagerValue("ManagerUidTooBigForTheType", "--allow-uid", "18446744073709551617"),
        badManagerValue("ManagerUidWithJunk", "--allow", "1000x:a*"),
        CommandLineCase{
            "ManagerAtEveryUpperBound",
            {"quorlin-servicemanager", "--user-connections", "8192", "--user-descriptors", "65536",
             "--user-queued-bytes", "1073741824", "--user-names", "1048576", "--idle-timeout",
             "31536000", "--allow-uid", "4294967294", "--allow", "4294967294:a*"},
            1,
            "",
            kManagerStarted},
        CommandLineCase{"ManagerAtEveryLowerBound",
                        {"quorlin-servicemanager", "--user-connections", "1", "--user-descriptors",
                         "1", "--user-queued-bytes", "1", "--user-names", "1", "--idle-timeout",
                         "0", "--allow-uid", "0", "--allow", "0:a*"},
                        1,
                        "",
                        kManagerStarted},
        CommandLineCase{"EchoThreadsTooBigForTheType",
                        {"quorlin-echo", "--threads", "18446744073709551617", "x"},
                        2,
                        "",
                        kEchoThreads},
        CommandLineCase{"EchoThreadsPastTheRange",
                        {"quorlin-echo", "--threads", "65", "x"},
                        2,
                        "",
                        kEchoThreads},
        CommandLineCase{
            "EchoThreadsNegative", {"quorlin-echo", "--threads", "-1", "x"}, 2, "", kEchoThreads},
        CommandLineCase{
            "EchoThreadsEmpty", {"quorlin-echo", "--threads", "", "x"}, 2, "", kEchoThreads},
        CommandLineCase{
            "EchoThreadsWithASpace", {"quorlin-echo", "--threads", " 8", "x"}, 2, "", kEchoThreads},
        CommandLineCase{"EchoDelayTooBigForTheType",
                        {"quorlin-echo", "--delay-ms", "9223372036854775808", "x"},
                        2,
                        "",
                        kEchoDelay},
        CommandLineCase{"EchoDelayPastTheRange",
                        {"quorlin-echo", "--delay-ms", "3600001", "x"},
                        2,
                        "",
                        kEchoDelay},
        CommandLineCase{
            "EchoDelayWithJunk", {"quorlin-echo", "--delay-ms", "5ms", "x"}, 2, "", kEchoDelay},
        CommandLineCase{"EchoAtTheUpperBounds",
                        {"quorlin-echo", "--threads", "64", "--delay-ms", "3600000", "x"},
                        1,
                        "",
                        kEchoStarted},
        CommandLineCase{"EchoAtTheLowerBounds",
                        {"quorlin-echo", "--threads", "1", "--delay-ms", "0", "x"},
                        1,
                        "",
                        kEchoStarted}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlin::testing
