// UTF-8 decoding into String16.
#include "quorlin/string16.h"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

// One decoding case: the raw UTF-8 bytes and the UTF-16 code units they must give. Both are held
// as std::string and std::u16string, so a zero byte inside them is kept by its length.
struct DecodeCase {
    std::string utf8;
    std::u16string expected;
};

// A value-parameterized fixture. Every TEST_P of Utf8Decoding runs once for each case of every
// suite instantiated for it, so a case added to Valid or Invalid is checked by both constructors
// below.
class Utf8Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decoding, GivesTheExpectedCodeUnits) {
    // Passing pointer and length lets a zero byte, as in the "a\0b" case, be decoded as U+0000
    // instead of ending the input.
    const String16 text(GetParam().utf8.data(), GetParam().utf8.size());
    EXPECT_EQ(text.units(), GetParam().expected);
}

// These cover each UTF-8 length: one byte, two bytes (U+00E9), three bytes (U+20AC, and U+FFFF at
// the top of the range) and four bytes. A four-byte case expects two code units, a surrogate pair,
// and U+10FFFF is the highest code point.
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

// One encoding case: UTF-16 code units, which may hold surrogates without their other half, and
// the exact UTF-8 bytes expected for them.
struct EncodeCase {
    std::u16string units;
    std::string utf8;
};

// Fixture for toUtf8, instantiated below once for valid text and once for unpaired surrogates.
class Utf8Encoding : public ::testing::TestWithParam<EncodeCase> {};

// The String16 is built from code units, not from UTF-8, so only the encoder decides the result.
TEST_P(Utf8Encoding, GivesTheExpectedBytes) {
    EXPECT_EQ(toUtf8(String16(GetParam().units)), GetParam().utf8);
}

// Valid text goes there and back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Valid, Utf8Encoding,
    ::testing::Values(EncodeCase{u"", ""}, EncodeCase{u"abc", "abc"},
                      EncodeCase{std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
                      EncodeCase{u"\u007f\u0080", "\x7f\xc2\x80"},
                      EncodeCase{u"\u07ff\u0800", "\xdf\xbf\xe0\xa0\x80"},
                      EncodeCase{u"\u20ac\uffff", "\xe2\x82\xac\xef\xbf\xbf"},
                      EncodeCase{u"\U0001F600", "\xf0\x9f\x98\x80"},
                      EncodeCase{u"\U00010000\U0010FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"}));

// A surrogate without its other half cannot be UTF-8: it becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    UnpairedSurrogates, Utf8Encoding,
    ::testing::Values(EncodeCase{u"\xd83d", "\xef\xbf\xbd"}, EncodeCase{u"\xde00", "\xef\xbf\xbd"},
                      EncodeCase{u"a\xd83d"
                                 u"b",
                                 "a\xef\xbf\xbd"
                                 "b"},
                      EncodeCase{u"\xde00\xd83d", "\xef\xbf\xbd\xef\xbf\xbd"},
                      EncodeCase{u"\xd83d\xd83d\xde00", "\xef\xbf\xbd\xf0\x9f\x98\x80"}));

// A second test over the same decode cases, through the string_view constructor. It runs for every
// case of both the Valid and Invalid suites, because parameterized tests are registered for the
// suite as a whole.
TEST_P(Utf8Decoding, ReadsTheSameFromAStringView) {
    EXPECT_EQ(String16(std::string_view(GetParam().utf8)).units(), GetParam().expected);
}

// Fifteen bytes: x, a zero byte, y, and one character each of two, three and four bytes, with
// spaces between them. The explicit length keeps the zero byte from cutting the std::string short.
// A lone 0xFF does not survive the round trip: it comes back as the three bytes of U+FFFD.
TEST(String16, ValidUtf8GoesThereAndBack) {
    const std::string text = std::string("x\0y \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 15);
    EXPECT_EQ(toUtf8(String16(text)), text) << "a std::string reads as UTF-8 too";
    EXPECT_EQ(toUtf8(String16("\xff")), "\xef\xbf\xbd");
}

// The const char* constructor reads only up to the first zero byte, so "ab\0cd" gives 2 units,
// unlike the pointer-and-length form.
TEST(String16, FromACStringStopsAtTheZeroByte) {
    EXPECT_EQ(String16("ab\0cd").size(), 2u);
}

// Strings are ordered by code-unit value, not by code point or by letter. U+1F600 is ordered
// before U+E000 although its code point is higher. "B" (0x42) comes before "a" (0x61). A prefix
// comes before the longer string.
TEST(String16, OrdersByCodeUnits) {
    // U+E000 sorts after a surrogate pair's lead unit (0xD83D) by code unit.
    EXPECT_LT(String16("\xf0\x9f\x98\x80"), String16("\xee\x80\x80"));
    EXPECT_LT(String16("B"), String16("a"));
    EXPECT_LT(String16("a"), String16("ab"));
}

}  // namespace
}  // namespace quorlin
