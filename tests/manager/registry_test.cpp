// The registry's bookkeeping: ownership, limits, release and paging.
#include "registry.h"

#include <gtest/gtest.h>

#include "ipc_limits.h"

namespace quorlin::manager {
namespace {

// Converts the text through its C string; the paging test passes non-ASCII names as byte escapes
// that arrive as their UTF-16 code units.
String16 name(const std::string& text) {
    return String16(text.c_str());
}

class RegistryTest : public ::testing::Test {
  protected:
    // Owners 1 to 3 are every owner id these tests use.
    void TearDown() override {
        for (PeerId owner = 1; owner <= 3; ++owner) {
            registry.removeOwner(owner);
        }
    }
    Registry registry;
};

TEST_F(RegistryTest, ANameBelongsToOneOwnerUntilItLeaves) {
    EXPECT_EQ(registry.add(name("alpha"), 1), OK);
    EXPECT_EQ(registry.add(name("alpha"), 2), ALREADY_EXISTS);
    // Even the name's own owner cannot add it a second time.
    EXPECT_EQ(registry.add(name("alpha"), 1), ALREADY_EXISTS);
    EXPECT_EQ(registry.ownerOf(name("alpha")), PeerId{1});
    EXPECT_EQ(registry.ownerOf(name("beta")), std::nullopt);

    EXPECT_EQ(registry.add(name("gamma"), 1), OK);
    EXPECT_EQ(registry.add(name("beta"), 1), OK);
    EXPECT_EQ(registry.add(name("delta"), 2), OK);
    // The owner's names come back sorted (alpha, beta, gamma), not in the order they were added
    // (alpha, gamma, beta).
    EXPECT_EQ(registry.removeOwner(1),
              (std::vector<String16>{name("alpha"), name("beta"), name("gamma")}));
    EXPECT_EQ(registry.size(), 1u);
    // Once its owner has gone, a name is free for another owner to take.
    EXPECT_EQ(registry.add(name("alpha"), 2), OK);
    EXPECT_TRUE(registry.removeOwner(1).empty());
}

// Connections to a name are named after its object's cookie, so an owner
// may not take a cookie another owner named: behind one relay all owners
// share a pid, and the callers of one would reach the other.
TEST_F(RegistryTest, ACookieNamesTheObjectsOfOneOwnerOnly) {
    ASSERT_EQ(registry.add(name("alpha"), 1, 7), OK);
    // Owner 1 already named cookie 7, so beta is kept without it: its home cookie reads 0.
    ASSERT_EQ(registry.add(name("beta"), 2, 7), OK);
    ASSERT_EQ(registry.add(name("gamma"), 1, 7), OK);
    EXPECT_EQ(registry.homeCookieOf(name("alpha")), 7u);
    EXPECT_EQ(registry.homeCookieOf(name("beta")), 0u);
    EXPECT_EQ(registry.homeCookieOf(name("gamma")), 7u);
    registry.removeOwner(1);
    // With owner 1 gone, cookie 7 may now name owner 2's objects.
    ASSERT_EQ(registry.add(name("delta"), 2, 7), OK);
    EXPECT_EQ(registry.homeCookieOf(name("delta")), 7u);
}

TEST_F(RegistryTest, RefusesNamesThatAreNotValid) {
    // The cases are empty, 256 units long, and names that hold C0 controls, DEL, C1 controls or
    // NUL.
    const std::u16string cases[] = {u"",          std::u16string(256, u'n'),
                                    u"a\u0001",   u"a\u001f",
                                    u"a\u007f",   u"a\u0085",
                                    u"a\u009f",   u"tab\tx",
                                    u"new\nline", std::u16string(u"nul\0x", 5)};
    for (const std::u16string& bad : cases) {
        EXPECT_EQ(registry.add(String16(bad), 1), BAD_VALUE);
    }
    // 255 units is the longest name allowed. Letters outside ASCII, a no-break space and a
    // surrogate pair are all accepted.
    EXPECT_EQ(registry.add(String16(std::u16string(255, u'n')), 1), OK);
    EXPECT_EQ(registry.add(String16(u"caf\u00e9 \u00a0\U0001F600"), 1), OK);
    EXPECT_EQ(registry.size(), 2u);
}

TEST_F(RegistryTest, EachOwnerHoldsAtMostItsShareOfNames) {
    for (size_t i = 0; i < ipc::kMaxNamesPerConnection; ++i) {
        ASSERT_EQ(registry.add(name(std::string("n").append(std::to_string(i))), 1), OK);
    }
    // The limit is per owner: the same name is still open to owner 2.
    EXPECT_EQ(registry.add(name("one-more"), 1), LIMIT_EXCEEDED);
    EXPECT_EQ(registry.add(name("one-more"), 2), OK);
    EXPECT_EQ(registry.countOf(1), ipc::kMaxNamesPerConnection);
}

TEST_F(RegistryTest, PagesAreInCodeUnitOrderAndFitTheirSize) {
    for (const char* text : {"b", "B", "a", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xee\x80\x80"}) {
        ASSERT_EQ(registry.add(name(text), 1), OK);
    }
    bool more = true;
    // Names sort by UTF-16 code unit. 'B' (0x42) comes before 'a' (0x61), and the emoji's lead
    // surrogate 0xD83D comes before U+E000, though its code point is higher.
    EXPECT_EQ(registry.page(String16(), 1 << 20, &more),
              (std::vector<String16>{name("B"), name("a"), name("b"), name("\xc3\xa9"),
                                     name("\xf0\x9f\x98\x80"), name("\xee\x80\x80")}));
    EXPECT_FALSE(more);

    // A one-unit name takes 12 bytes in a reply: two fit in 24.
    EXPECT_EQ(registry.page(String16(), 24, &more), (std::vector<String16>{name("B"), name("a")}));
    EXPECT_TRUE(more);
    // A page begins strictly after the name it is given.
    EXPECT_EQ(registry.page(name("a"), 24, &more),
              (std::vector<String16>{name("b"), name("\xc3\xa9")}));
    // Nothing follows the last name, so the page is empty and more is cleared.
    EXPECT_EQ(registry.page(name("\xee\x80\x80"), 24, &more).size(), 0u);
    EXPECT_FALSE(more);
    // A page too small for any name still moves on by one.
    EXPECT_EQ(registry.page(String16(), 1, &more).size(), 1u);
}

}  // namespace
}  // namespace quorlin::manager
