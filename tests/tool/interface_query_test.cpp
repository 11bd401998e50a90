// The interface query and the narrowing of text for display.
#include "interface_query.h"

#include "tool_fixture.h"

namespace quorlin::testing {
namespace {

using tool::narrowToAscii;
using tool::queryInterfaceName;

// Checks how the tool asks a service for its interface name and how it narrows UTF-16 text to
// printable ASCII for display. The query is a transaction whose code packs '_', 'N', 'T', 'F' with
// '_' in the top byte. A null reference, a failed transaction and a reply without a string all
// give an empty name rather than an error.
TEST(InterfaceQuery, CodeIsUnderscoreNTFPackedBigEndFirst) {
    EXPECT_EQ(INTERFACE_QUERY_CODE, (uint32_t{'_'} << 24) | ('N' << 16) | ('T' << 8) | 'F');
}

TEST(InterfaceQuery, EmptyReferenceGivesEmptyName) {
    EXPECT_TRUE(queryInterfaceName(nullptr).empty());
}

// Exactly one transaction is sent with nothing written to the parcel, and the name is taken from
// the first string of the reply.
TEST(InterfaceQuery, SendsAnEmptyParcelWithFlags0AndReadsTheFirstString) {
    const sp<FakeBinder> alpha = sp<FakeBinder>::make("alpha.IAlpha");
    EXPECT_EQ(queryInterfaceName(alpha), String16("alpha.IAlpha"));
    ASSERT_EQ(alpha->transactions.size(), 1u);
    EXPECT_EQ(alpha->transactions[0].code, INTERFACE_QUERY_CODE);
    EXPECT_EQ(alpha->transactions[0].data.dataSize(), 0u);
    EXPECT_EQ(alpha->transactions[0].flags, 0u);
}

TEST(InterfaceQuery, FailureOrAReplyWithoutAStringGivesEmptyName) {
    const sp<FakeBinder> failing = sp<FakeBinder>::make("alpha.IAlpha");
    failing->queryStatus = DEAD_OBJECT;
    EXPECT_TRUE(queryInterfaceName(failing).empty());
    const sp<FakeBinder> silent = sp<FakeBinder>::make("alpha.IAlpha");
    silent->queryReplyHasString = false;
    EXPECT_TRUE(queryInterfaceName(silent).empty());
}

struct NarrowCase {
    std::u16string input;
    std::string expected;
};

class Narrowing : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(Narrowing, KeepsPrintableAsciiOnly) {
    EXPECT_EQ(narrowToAscii(String16(GetParam().input)).string(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Narrowing,
    ::testing::Values(NarrowCase{u"", ""}, NarrowCase{u"abc", "abc"},
                      NarrowCase{std::u16string(u"a\0b", 3), "ab"}, NarrowCase{u" ~!", " ~!"},
                      NarrowCase{u"\u00e9t\u00e9", "?t?"}, NarrowCase{u"\u00e9", "?"},
                      NarrowCase{u"\x01\x1f\x7f\x80", "????"}, NarrowCase{u"a\nb\rc\td", "a?b?c?d"},
                      NarrowCase{u"\x1b[2J", "?[2J"}, NarrowCase{u"\U0001F600", "??"},
                      NarrowCase{u"\uffff", "?"}));

}  // namespace
}  // namespace quorlin::testing
