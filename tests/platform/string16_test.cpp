// UTF-8 decoding into String16.
#include "quorlin/string16.h"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

struct DecodeCase {
    std::string utf8;
    std::u16string expected;
};

class Utf8Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decoding, GivesTheExpectedCodeUnits) {
    const String16 text(GetParam().utf8.data(), GetParam().utf8.size());
    EXPECT_EQ(text.units(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Valid, Utf8Decoding,
    ::testing::Values(DecodeCase{"", u""}, DecodeCase{"abc", u"abc"},
                      DecodeCase{std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
                      DecodeCase{"\xc3\xa9", u"\u00e9"}, DecodeCase{"\xe2\x82\xac", u"\u20ac"},
                      DecodeCase{"\xef\xbf\xbf", u"\uffff"},
                      DecodeCase{"\xf0\x9f\x98\x80", u"\U0001F600"},
                      DecodeCase{"\xf4\x8f\xbf\xbf", u"\U0010FFFF"}));

// Each maximal ill-formed subsequence becomes one U+FFFD; the byte that
// ends a broken sequence starts the next one.
INSTANTIATE_TEST_SUITE_P(Invalid, Utf8Decoding,
                         ::testing::Values(DecodeCase{"\xff", u"\ufffd"},
                                           DecodeCase{"a\x80"
                                                      "b",
                                                      u"a\ufffdb"},
                                           DecodeCase{"\xc3", u"\ufffd"},
                                           DecodeCase{"\xc3"
                                                      "a",
                                                      u"\ufffda"},
                                           DecodeCase{"\xc0\xaf", u"\ufffd\ufffd"},
                                           DecodeCase{"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
                                           DecodeCase{"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
                                           DecodeCase{"\xf4\x90\x80\x80",
                                                      u"\ufffd\ufffd\ufffd\ufffd"},
                                           DecodeCase{"\xe2\x82", u"\ufffd"},
                                           DecodeCase{"\xe2\x82"
                                                      "x",
                                                      u"\ufffdx"},
                                           DecodeCase{"\xf0\x9f\x98", u"\ufffd"},
                                           DecodeCase{"\xf0\x9f\x98\xc3\xa9", u"\ufffd\u00e9"},
                                           DecodeCase{"\xf5\x80", u"\ufffd\ufffd"}));

TEST(String16, FromACStringStopsAtTheZeroByte) {
    EXPECT_EQ(String16("ab\0cd").size(), 2u);
}

TEST(String16, OrdersByCodeUnits) {
    // U+E000 sorts after a surrogate pair's lead unit (0xD83D) by code unit.
    EXPECT_LT(String16("\xf0\x9f\x98\x80"), String16("\xee\x80\x80"));
    EXPECT_LT(String16("B"), String16("a"));
    EXPECT_LT(String16("a"), String16("ab"));
}

}  // namespace
}  // namespace quorlin
