// check SERVICE and list against an in-memory registry.
#include "read_commands.h"

#include "tool_fixture.h"

namespace quorlin::testing {
namespace {

// Drives the check and list commands through runTool against the fake registry that ToolTest
// installs, comparing stdout, stderr and exit status. Status 10 marks a bad command line, 0 a
// completed command and 20 a service manager failure, which is named on stderr as "Service manager
// failed:" followed by the status name. check only looks a name up and sends no transaction to the
// service. list looks up each listed name and sends it the interface query. Text that comes from
// the registry is narrowed before it is printed.
TEST_F(ToolTest, CheckWithoutANameIsAWrongCommandLine) {
    const ToolResult result = runTool({"check"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.err, "quorlin: No service specified for check\n");
    EXPECT_EQ(result.out, kUsageText);
    // No lookup was recorded, so the missing name is caught before the manager is contacted.
    EXPECT_TRUE(manager->lookups.empty());
}

TEST_F(ToolTest, CheckReportsFoundAndNotFoundWithStatus0) {
    addService("alpha", "alpha.IAlpha");
    EXPECT_EQ(runTool({"check", "alpha"}).out, "Service alpha: found\n");
    const ToolResult missing = runTool({"check", "beta"});
    // An absent name is not an error: the status stays 0 and stderr stays empty.
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "Service beta: not found\n");
    EXPECT_EQ(missing.err, "");
}

TEST_F(ToolTest, CheckPrintsTheNameAsTypedAndLooksUpItsUtf16Form) {
    addService("caf\xc3\xa9", "x.IX");
    // Words after the name are ignored, and the UTF-8 é reaches the manager as the single UTF-16
    // unit U+00E9.
    const ToolResult result = runTool({"check", "caf\xc3\xa9", "ignored", "words"});
    EXPECT_EQ(result.out, "Service caf\xc3\xa9: found\n");
    ASSERT_EQ(manager->lookups.size(), 1u);
    EXPECT_EQ(manager->lookups[0], String16(u"caf\u00e9"));
}

TEST_F(ToolTest, CheckSendsNoTransaction) {
    const sp<FakeBinder> alpha = addService("alpha", "alpha.IAlpha");
    runTool({"check", "alpha"});
    EXPECT_TRUE(alpha->transactions.empty());
}

TEST_F(ToolTest, ListOfAnEmptyRegistry) {
    // Extra words after list are ignored as well.
    const ToolResult result = runTool({"list", "extra", "words"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Found 0 services:\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(ToolTest, ListPrintsEachServiceWithItsInterface) {
    addService("alpha", "alpha.IAlpha");
    addService("beta", "");
    const sp<FakeBinder> gamma = addService("gamma", "gamma.IGamma");
    gamma->queryStatus = PERMISSION_DENIED;
    const sp<FakeBinder> delta = addService("delta", "delta.IDelta");
    delta->queryReplyHasString = false;
    manager->addVanishing("epsilon");

    const ToolResult result = runTool({"list"});
    EXPECT_EQ(result.status, 0);
    // Entries come out in name order, not in the order they were added. A service whose query
    // fails, whose reply has no string, whose interface is empty or which vanishes before its
    // lookup still gets a line with empty brackets, and none of these cases writes to stderr.
    EXPECT_EQ(result.out,
              "Found 5 services:\n"
              "0\talpha: [alpha.IAlpha]\n"
              "1\tbeta: []\n"
              "2\tdelta: []\n"
              "3\tepsilon: []\n"
              "4\tgamma: []\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(ToolTest, ListSendsOnlyTheInterfaceQueryWithAnEmptyParcel) {
    const sp<FakeBinder> alpha = addService("alpha", "alpha.IAlpha");
    runTool({"list"});
    ASSERT_EQ(alpha->transactions.size(), 1u);
    EXPECT_EQ(alpha->transactions[0].code, INTERFACE_QUERY_CODE);
    EXPECT_EQ(alpha->transactions[0].data.dataSize(), 0u);
    EXPECT_EQ(alpha->transactions[0].flags, 0u);
}

// Names and interfaces come from other processes; what they hold must not
// reach the terminal as control sequences or break a line in two.
TEST_F(ToolTest, ListNarrowsNamesAndInterfacesToPrintableAscii) {
    // é is one UTF-16 unit and so becomes one '?', and the newline, escape, DEL and tab each
    // become '?' too, which keeps the entry on a single line.
    manager->add("t\xc3\xa9st\n", sp<FakeBinder>::make("\x1b[31mred\x7f\tx"));
    const ToolResult result = runTool({"list"});
    EXPECT_EQ(result.out, "Found 1 services:\n0\tt?st?: [?[31mred??x]\n");
}

// How the manager fails, and what the command shows for it: never an empty
// listing or "not found" that the manager did not say.
struct ManagerFailureCase {
    // Used as the test-name suffix by the instantiation's name generator.
    const char* name;
    std::vector<std::string> words;
    status_t listFailure;
    status_t lookupFailure;
    std::string out;
    std::string err;
};

class ManagerFailure : public ToolTest, public ::testing::WithParamInterface<ManagerFailureCase> {};

TEST_P(ManagerFailure, IsNamedOnAerrWithStatus20) {
    addService("alpha", "alpha.IAlpha");
    addService("beta", "beta.IBeta");
    // Each case sets one of the two to a failure and leaves the other at OK, so only one kind of
    // manager call breaks.
    manager->listFailure = GetParam().listFailure;
    manager->lookupFailure = GetParam().lookupFailure;
    const ToolResult result = runTool(GetParam().words);
    EXPECT_EQ(result.status, 20);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, GetParam().err);
    // The combined stream shows that any stdout text is written before the error line.
    EXPECT_EQ(result.both, GetParam().out + GetParam().err);
}

// In the last case both lookups fail with -1000, yet the listing still prints both entries. The
// error line appears only once, and the unnamed status is shown as STATUS(-1000).
INSTANTIATE_TEST_SUITE_P(
    Commands, ManagerFailure,
    ::testing::Values(ManagerFailureCase{"CheckWhoseLookupFails",
                                         {"check", "alpha"},
                                         OK,
                                         DEAD_OBJECT,
                                         "",
                                         "quorlin: Service manager failed: DEAD_OBJECT\n"},
                      ManagerFailureCase{"CheckOfAnAbsentNameWhoseLookupFails",
                                         {"check", "gamma"},
                                         OK,
                                         TIMED_OUT,
                                         "",
                                         "quorlin: Service manager failed: TIMED_OUT\n"},
                      ManagerFailureCase{"CallWhoseLookupFails",
                                         {"call", "alpha", "1", "i32", "5"},
                                         OK,
                                         DEAD_OBJECT,
                                         "",
                                         "quorlin: Service manager failed: DEAD_OBJECT\n"},
                      ManagerFailureCase{"CallOfAnAbsentNameWhoseLookupFails",
                                         {"call", "gamma", "1"},
                                         OK,
                                         BAD_MESSAGE,
                                         "",
                                         "quorlin: Service manager failed: BAD_MESSAGE\n"},
                      ManagerFailureCase{"ListWhoseListingFails",
                                         {"list"},
                                         BAD_MESSAGE,
                                         OK,
                                         "",
                                         "quorlin: Service manager failed: BAD_MESSAGE\n"},
                      ManagerFailureCase{"ListWhoseLookupsFail",
                                         {"list"},
                                         OK,
                                         -1000,
                                         "Found 2 services:\n0\talpha: []\n1\tbeta: []\n",
                                         "quorlin: Service manager failed: STATUS(-1000)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlin::testing
