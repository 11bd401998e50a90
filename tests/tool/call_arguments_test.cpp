// The argument keywords and the intent record, as they land in the data parcel.
#include "call_arguments.h"

#include "tool_fixture.h"

namespace quorlin::testing {
namespace {

// One call's extra words, the data-parcel entries they should produce, and the diagnostic they
// should cause.
struct ArgumentCase {
    std::vector<std::string> words;  // after "call alpha 9"
    std::string entries;             // the data parcel after its token
    std::string diagnostic;          // empty when the words are all good
};

// Lets a failing case be named by its words. Each word is bracketed, so an empty word shows as [].
void PrintTo(const ArgumentCase& c, std::ostream* os) {
    for (const std::string& word : c.words) {
        *os << '[' << word << ']';
    }
}

class CallArguments : public ToolTest, public ::testing::WithParamInterface<ArgumentCase> {};

// Every case sends "call alpha 9" followed by its words. It checks the data parcel the fake
// received and the printed result, which repeats the code and then the parcel's contents.
TEST_P(CallArguments, LandInTheParcelAfterTheToken) {
    const sp<FakeBinder> alpha = addService("alpha", "alpha.IAlpha");
    std::vector<std::string> words{"call", "alpha", "9"};
    words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());

    const ToolResult result = runTool(words);

    const std::string parcel = "Parcel(token \"alpha.IAlpha\"" + GetParam().entries + ")";
    // The transaction is sent even when the words contain an error; the entries read before the
    // bad word are still in the parcel.
    ASSERT_EQ(alpha->calls().size(), 1u) << "the transaction is sent even after an error";
    EXPECT_EQ(printed(alpha->calls()[0].data), parcel);
    // substr(7) drops "Parcel(". For example, "Parcel(token \"alpha.IAlpha\")" becomes "token
    // \"alpha.IAlpha\")", which gives "Result: Parcel(i32 9, token \"alpha.IAlpha\")".
    const std::string resultLine = "Result: Parcel(i32 9, " + parcel.substr(7) + "\n";
    if (GetParam().diagnostic.empty()) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.both, resultLine);
    } else {
        // After an argument error the status is 10, and the output order is: the diagnostic, then
        // the result line, then the usage text last.
        EXPECT_EQ(result.status, 10);
        EXPECT_EQ(result.both, GetParam().diagnostic + "\n" + resultLine + kUsageText);
    }
}

// An intent with nothing set. As the cases show, its positions hold action, data, type, launch
// flags and component; the last two entries stay unchanged in every case. A -1 stands where a
// string was not given.
const std::string kEmptyIntent = ", i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1";

// i32 reads like parseNumber: " +3" becomes 3, "x" becomes 0, and numbers wrap to 32 bits. s16
// escapes quotes, backslashes and newlines, and it takes the next word literally, even a keyword.
// Keywords are case-sensitive. An unknown word stops parsing, so nothing after it is written, and
// a missing value writes nothing for its keyword.
INSTANTIATE_TEST_SUITE_P(
    Keywords, CallArguments,
    ::testing::Values(
        ArgumentCase{{"i32", "7", "s16", "hi", "null"}, ", i32 7, s16 \"hi\", null", ""},
        ArgumentCase{{"i32", "-5", "i32", " +3", "i32", "x"}, ", i32 -5, i32 3, i32 0", ""},
        ArgumentCase{{"i32", "4294967295", "i32", "2147483648"}, ", i32 -1, i32 -2147483648", ""},
        ArgumentCase{{"s16", ""}, ", s16 \"\"", ""},
        ArgumentCase{
            {"s16", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, ", s16 \"caf\\u00e9 \\ud83d\\ude00\"", ""},
        ArgumentCase{{"s16",
                      "a\xff"
                      "b"},
                     ", s16 \"a\\ufffdb\"",
                     ""},
        ArgumentCase{{"s16", "say \"hi\"\\\n"}, ", s16 \"say \\\"hi\\\"\\\\\\n\"", ""},
        ArgumentCase{{"s16", "i32"}, ", s16 \"i32\"", ""},
        ArgumentCase{{"null", "null"}, ", null, null", ""},
        ArgumentCase{{"i32"}, "", "quorlin: no integer supplied for 'i32'"},
        ArgumentCase{{"i32", "1", "s16"}, ", i32 1", "quorlin: no string supplied for 's16'"},
        ArgumentCase{{"i32", "1", "bogus", "i32", "2"}, ", i32 1", "quorlin: unknown option bogus"},
        ArgumentCase{{"I32", "1"}, "", "quorlin: unknown option I32"},
        ArgumentCase{{"-h"}, "", "quorlin: unknown option -h"}));

// Every word after intent is an intent field. A field with no value, or with an empty value,
// resets that field. The last value given wins, and a value ends at the next '='. Runs of '=' act
// as one separator. Unknown keys, keywords such as i32, and a second intent word write nothing
// more. launchFlags wraps to 32 bits. A word that is empty or only '=' is an unknown option: the
// intent record is still written, but nothing after that word is.
INSTANTIATE_TEST_SUITE_P(
    Intent, CallArguments,
    ::testing::Values(
        ArgumentCase{{"intent"}, kEmptyIntent, ""},
        ArgumentCase{{"intent", "action=go", "launchFlags=16", "component=a/b"},
                     ", s16 \"go\", i32 -1, i32 -1, i32 16, s16 \"a/b\", i32 0, i32 -1",
                     ""},
        ArgumentCase{{"intent", "data=d", "type=t", "categories=c1,c2"},
                     ", i32 -1, s16 \"d\", s16 \"t\", i32 0, i32 -1, i32 0, i32 -1",
                     ""},
        ArgumentCase{{"intent", "action"}, kEmptyIntent, ""},
        ArgumentCase{{"intent", "action=go", "action"}, kEmptyIntent, ""},
        ArgumentCase{{"intent", "action=go", "action=stop"},
                     ", s16 \"stop\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                     ""},
        ArgumentCase{{"intent", "action=a=b"},
                     ", s16 \"a\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                     ""},
        ArgumentCase{{"intent", "==action==go"},
                     ", s16 \"go\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                     ""},
        ArgumentCase{{"intent", "action=go", "i32", "5"},
                     ", s16 \"go\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                     ""},
        ArgumentCase{{"intent", "type=x", "intent", "type=y", "bogus=1"},
                     ", i32 -1, i32 -1, s16 \"y\", i32 0, i32 -1, i32 0, i32 -1",
                     ""},
        ArgumentCase{{"intent", "launchFlags"}, kEmptyIntent, ""},
        ArgumentCase{{"intent", "launchFlags=7", "launchFlags="}, kEmptyIntent, ""},
        ArgumentCase{{"intent", "launchFlags=4294967297"},
                     ", i32 -1, i32 -1, i32 -1, i32 1, i32 -1, i32 0, i32 -1",
                     ""},
        ArgumentCase{{"i32", "1", "intent", "action=go", ""},
                     ", i32 1, s16 \"go\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                     "quorlin: unknown option "},
        ArgumentCase{{"intent", "===", "null"}, kEmptyIntent, "quorlin: unknown option ==="}));

struct NumberCase {
    const char* text;
    int32_t value;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

// parseNumber skips leading whitespace, takes an optional sign and decimal digits, and stops at
// the first non-digit, so "0x10" gives 0. The result is the value's low 32 bits.
TEST_P(Numbers, ReadAsAtoiWithoutItsUndefinedBehaviour) {
    EXPECT_EQ(tool::parseNumber(GetParam().text), GetParam().value);
}

// For example, "2147483648" gives INT32_MIN and "4294967296" wraps to 0. Numbers past the 64-bit
// range come out as -1 when positive and 0 when negative.
INSTANTIATE_TEST_SUITE_P(
    Words, Numbers,
    ::testing::Values(NumberCase{"0", 0}, NumberCase{"42", 42}, NumberCase{"-5", -5},
                      NumberCase{"+7", 7}, NumberCase{" \t\n9", 9}, NumberCase{"12abc", 12},
                      NumberCase{"abc", 0}, NumberCase{"", 0}, NumberCase{"-", 0},
                      NumberCase{"0x10", 0}, NumberCase{"2147483647", 2147483647},
                      NumberCase{"-2147483648", INT32_MIN}, NumberCase{"2147483648", INT32_MIN},
                      NumberCase{"4294967295", -1}, NumberCase{"4294967296", 0},
                      NumberCase{"99999999999999999999", -1},
                      NumberCase{"-99999999999999999999", 0}));

}  // namespace
}  // namespace quorlin::testing
