// call SERVICE CODE: resolution, the existence test, the code and the result line.
#include "call_command.h"

#include "tool_fixture.h"

namespace quorlin::testing {
namespace {

// Each test starts with alpha registered under the interface name alpha.IAlpha.
class CallCommand : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        alpha = addService("alpha", "alpha.IAlpha");
    }
    sp<FakeBinder> alpha;
};

// A missing service or code is found before any lookup or transaction, and it gets the diagnostic
// followed by the usage text with status 10.
TEST_F(CallCommand, MissingServiceOrCodeIsAWrongCommandLine) {
    const ToolResult noService = runTool({"call"});
    EXPECT_EQ(noService.status, 10);
    EXPECT_EQ(noService.both, std::string("quorlin: No service specified for call\n") + kUsageText);

    const ToolResult noCode = runTool({"call", "alpha"});
    EXPECT_EQ(noCode.status, 10);
    EXPECT_EQ(noCode.both, std::string("quorlin: No code specified for call\n") + kUsageText);
    EXPECT_TRUE(manager->lookups.empty());
    EXPECT_TRUE(alpha->transactions.empty());
}

// With no words after the code, the data parcel holds only the interface token and the flags are
// 0. The reply starts with the code, then the data parcel's contents.
TEST_F(CallCommand, SendsTokenOnlyWhenNoArguments) {
    const ToolResult result = runTool({"call", "alpha", "1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Result: Parcel(i32 1, token \"alpha.IAlpha\")\n");
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(alpha->calls().size(), 1u);
    EXPECT_EQ(alpha->calls()[0].code, 1u);
    EXPECT_EQ(alpha->calls()[0].flags, 0u);
    EXPECT_EQ(printed(alpha->calls()[0].data), "Parcel(token \"alpha.IAlpha\")");
}

// transactions records the interface query too, while calls() holds only the call itself. The
// query must come first.
TEST_F(CallCommand, QueriesTheInterfaceBeforeTheCall) {
    runTool({"call", "alpha", "7"});
    ASSERT_EQ(alpha->transactions.size(), 2u);
    EXPECT_EQ(alpha->transactions[0].code, INTERFACE_QUERY_CODE);
    EXPECT_EQ(alpha->transactions[1].code, 7u);
}

struct CodeCase {
    const char* word;
    uint32_t code;
};

class CallCode : public CallCommand, public ::testing::WithParamInterface<CodeCase> {};

// The code word is read as a number and its 32-bit pattern is sent, so "-1" and "4294967295" both
// become 0xFFFFFFFF.
TEST_P(CallCode, IsTheNumbers32BitPattern) {
    EXPECT_EQ(runTool({"call", "alpha", GetParam().word}).status, 0);
    ASSERT_EQ(alpha->calls().size(), 1u);
    EXPECT_EQ(alpha->calls()[0].code, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Words, CallCode,
                         ::testing::Values(CodeCase{"x", 0}, CodeCase{"-1", 0xFFFFFFFF},
                                           CodeCase{"4294967295", 0xFFFFFFFF},
                                           CodeCase{"2147483648", 0x80000000}, CodeCase{"  12", 12},
                                           CodeCase{"7z", 7}, CodeCase{"0", 0}));

struct MissingCase {
    const char* name;
    void (*configure)(FakeBinder&);
};

class MissingService : public CallCommand, public ::testing::WithParamInterface<MissingCase> {};

// The interface name is the existence test: no answer means no service,
// and nothing but the query is sent.
TEST_P(MissingService, IsReportedWithoutUsageAndNotCalled) {
    // beta is registered in every case, so a name that was never registered ("gamma") and a beta
    // whose query goes wrong must give the same message, with status 10, no usage text and nothing
    // on out.
    const sp<FakeBinder> beta = addService("beta", "beta.IBeta");
    GetParam().configure(*beta);
    const ToolResult result = runTool({"call", GetParam().name, "1", "i32", "5"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.err, std::string("quorlin: Service ") + GetParam().name + " does not exist\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(beta->calls().empty());
}

// The cases are: no such service, a failing query status, an empty interface name, and a query
// reply without a string.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MissingService,
    ::testing::Values(MissingCase{"gamma", [](FakeBinder&) {}},
                      MissingCase{"beta", [](FakeBinder& b) { b.queryStatus = UNKNOWN_ERROR; }},
                      MissingCase{"beta", [](FakeBinder& b) { b.interfaceName = String16(); }},
                      MissingCase{"beta", [](FakeBinder& b) { b.queryReplyHasString = false; }}));

// A failed call still prints a result line on out that names the error, followed by the diagnostic
// on err.
TEST_F(CallCommand, AFailedTransactionIsNamedAndGivesStatus10) {
    alpha->callStatus = DEAD_OBJECT;
    const ToolResult result = runTool({"call", "alpha", "3", "i32", "5"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.both,
              "Result: Parcel(error DEAD_OBJECT)\n"
              "quorlin: Transaction failed: DEAD_OBJECT\n");
}

// A status that has no name is shown as STATUS(n) on both streams.
TEST_F(CallCommand, AStatusWithoutANameIsShownByNumber) {
    alpha->callStatus = 42;
    const ToolResult result = runTool({"call", "alpha", "3"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, "Result: Parcel(error STATUS(42))\n");
    EXPECT_EQ(result.err, "quorlin: Transaction failed: STATUS(42)\n");
}

// Both errors are reported in the order they happen, and the usage text comes after them.
TEST_F(CallCommand, UsageComesLastAfterAnArgumentErrorAndAFailure) {
    alpha->callStatus = FAILED_TRANSACTION;
    const ToolResult result = runTool({"call", "alpha", "3", "i32"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.both, std::string("quorlin: no integer supplied for 'i32'\n"
                                       "Result: Parcel(error FAILED_TRANSACTION)\n"
                                       "quorlin: Transaction failed: FAILED_TRANSACTION\n") +
                               kUsageText);
}

}  // namespace
}  // namespace quorlin::testing
