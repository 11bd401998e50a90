// The front end: options, dispatch, usage text, exit status, references.
#include "entry.h"

#include <cerrno>

#include "tool_fixture.h"

namespace quorlin::testing {
namespace {

using Words = std::vector<std::string>;

// printUsage writes only to aout.
TEST(UsageText, IsSevenLinesOf248Bytes) {
    OutputCapture capture;
    tool::printUsage();
    EXPECT_EQ(capture.out(), kUsageText);
    EXPECT_EQ(capture.out().size(), 248u);
    EXPECT_EQ(capture.err(), "");
}

struct UsageCase {
    Words words;
    int32_t status;
};

class UsageRequest : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

// Options (and only options before the command word) ask for the usage
// text; the command itself never runs.
TEST_P(UsageRequest, PrintsUsageOnlyAndRunsNoCommand) {
    const ToolResult result = runTool(GetParam().words);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.out, kUsageText);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(manager->lookups.empty());
    EXPECT_EQ(manager->listings, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, UsageRequest,
    ::testing::Values(UsageCase{{}, 0}, UsageCase{{"-h"}, 0}, UsageCase{{"-?"}, 0},
                      UsageCase{{"-h", "list"}, 0}, UsageCase{{"-?", "check", "alpha"}, 0},
                      UsageCase{{"-h?"}, 0}, UsageCase{{"-x"}, 10}, UsageCase{{"-x", "list"}, 10},
                      UsageCase{{"-h", "-x"}, 10}, UsageCase{{"-x", "-h"}, 10}));

// The option parser writes its diagnostic straight to descriptor 2, bypassing aerr, so it shows
// only in rawStderr; the usage text still goes to aout.
TEST_F(ToolTest, UnknownOptionLetterGetsTheParsersDiagnosticThenUsage) {
    const ToolResult result = runTool({"-x", "list"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.rawStderr, "quorlin: invalid option -- 'x'\n");
    EXPECT_EQ(result.out, kUsageText);
}

// Here "-h" is read as a service name. "not found" counts as success and goes to out.
TEST_F(ToolTest, OptionsAfterTheCommandWordAreLeftToTheCommand) {
    const ToolResult result = runTool({"check", "-h"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Service -h: not found\n");
    EXPECT_EQ(result.rawStderr, "");
}

// Everything after "--" is a command word, so check runs.
TEST_F(ToolTest, DoubleDashEndsTheOptions) {
    addService("alpha", "alpha.IAlpha");
    const ToolResult result = runTool({"--", "check", "alpha"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Service alpha: found\n");
}

class UnknownCommand : public ToolTest, public ::testing::WithParamInterface<const char*> {};

// The unknown command is named on err before the usage text on out. The cases show that commands
// are case-sensitive, that "calls" is not taken as call, and that "" and "-" are treated as
// command words, not options.
TEST_P(UnknownCommand, IsNamedOnAerrThenUsageAndStatus10) {
    const ToolResult result = runTool({GetParam(), "alpha"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.err, std::string("quorlin: Unknown command ") + GetParam() + "\n");
    EXPECT_EQ(result.out, kUsageText);
    EXPECT_EQ(result.both, result.err + kUsageText);
}

INSTANTIATE_TEST_SUITE_P(Words, UnknownCommand,
                         ::testing::Values("frobnicate", "Check", "LIST", "calls", "", "-"));

// A plain TEST that removes the manager itself. Without a manager the run ends with status 20
// before any option is read, so -h prints no usage and -x gets no parser diagnostic.
TEST(NoServiceManager, EndsWithStatus20AndNoUsage) {
    installServiceManager(nullptr);
    for (const Words& words : {Words{}, Words{"-h"}, Words{"list"}, Words{"-x"}}) {
        const ToolResult result = runTool(words);
        EXPECT_EQ(result.status, 20);
        EXPECT_EQ(result.err, "quorlin: Unable to get default service manager!\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.rawStderr, "") << "options are not read without a manager";
    }
}

// An option error must leave nothing behind that spoils the next run in the same process.
TEST_F(ToolTest, RunsAgainAfterAnOptionErrorInTheSameProcess) {
    addService("alpha", "alpha.IAlpha");
    EXPECT_EQ(runTool({"-x"}).status, 10);
    EXPECT_EQ(runTool({"-h"}).status, 0);
    const ToolResult result = runTool({"check", "alpha"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Service alpha: found\n");
}

// Every reference the tool takes is dropped before the entry returns: only
// the test's own and the registry's counts remain.
TEST_F(ToolTest, ReleasesEveryReferenceItTook) {
    // The runs include a call with no code, so even the early error path must let go of what it
    // took.
    const sp<FakeBinder> alpha = addService("alpha", "alpha.IAlpha");
    for (const Words& words : {Words{"list"}, Words{"check", "alpha"},
                               Words{"call", "alpha", "1", "i32", "2"}, Words{"call", "alpha"}}) {
        runTool(words);
        // Two strong references remain: the test's own and the registry's.
        EXPECT_EQ(alpha->getStrongCount(), 2);
        EXPECT_EQ(manager->getStrongCount(), 2);  // the test's and the installed one
    }
}

// Output that could not be written fails the run, named on the stream that
// still works; a reader that went away (EPIPE) took all it wanted.
struct WriteFailureCase {
    // name becomes the test's name through the lambda given to the instantiation.
    const char* name;
    std::vector<std::string> words;
    StreamFailures failures;
    int32_t status;
    std::string out;
    std::string err;
};

class WriteFailure : public ToolTest, public ::testing::WithParamInterface<WriteFailureCase> {};

// Each case sets the stream errors from the start and compares what reached each string. A failing
// stream keeps nothing.
TEST_P(WriteFailure, EndsWithStatus10UnlessTheReaderWentAway) {
    addService("alpha", "alpha.IAlpha");
    const ToolResult result = runTool(GetParam().words, GetParam().failures);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, GetParam().err);
}

// A write error on out is named on err with the system's message and gives status 10. EPIPE ends
// the run quietly with status 0, unless an earlier error already set 10. When err fails, usage
// still reaches out. When both streams fail, nothing is kept. A failing stream that is never
// written changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Streams, WriteFailure,
    ::testing::Values(WriteFailureCase{"UsageToAFullDisk",
                                       {"-h"},
                                       {ENOSPC, 0},
                                       10,
                                       "",
                                       "quorlin: write error: No space left on device\n"},
                      WriteFailureCase{"ListingWithAnIoError",
                                       {"list"},
                                       {EIO, 0},
                                       10,
                                       "",
                                       "quorlin: write error: Input/output error\n"},
                      WriteFailureCase{
                          "DiagnosticToAFullDisk", {"frobnicate"}, {0, ENOSPC}, 10, kUsageText, ""},
                      WriteFailureCase{"BothLost", {"check", "alpha"}, {EIO, EIO}, 10, "", ""},
                      WriteFailureCase{"ListingToAClosedPipe", {"list"}, {EPIPE, 0}, 0, "", ""},
                      WriteFailureCase{"UsageAfterAnErrorToAClosedPipe",
                                       {"frobnicate"},
                                       {EPIPE, 0},
                                       10,
                                       "",
                                       "quorlin: Unknown command frobnicate\n"},
                      WriteFailureCase{"NothingWrittenToTheFailingStream",
                                       {"check", "alpha"},
                                       {0, ENOSPC},
                                       0,
                                       "Service alpha: found\n",
                                       ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlin::testing
