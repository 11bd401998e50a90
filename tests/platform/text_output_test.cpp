// The text streams: exact bytes, integer text, and order across two streams.
#include "quorlin/text_output.h"

#include <gtest/gtest.h>

#include "quorlin/string8.h"

namespace quorlin {
namespace {

class RecordingSink : public TextOutput::Sink {
  public:
    explicit RecordingSink(std::string* log, const char* tag) : mLog(log), mTag(tag) {}
    void write(const char* bytes, size_t length) override {
        mLog->append(mTag).append(bytes, length);
        ++writes;
    }
    int writes = 0;

  private:
    std::string* mLog;
    const char* mTag;
};

TEST(TextOutput, WritesExactBytesAndIntegers) {
    std::string log;
    RecordingSink sink(&log, "");
    TextOutput out(&sink, false);
    out.writeText("a\0b", 3);
    out << " " << uint32_t{4294967295u} << " " << int32_t{-7} << String8(" s8") << endl;
    out.flush();
    EXPECT_EQ(log, std::string("a\0b 4294967295 -7 s8\n", 21));
}

TEST(TextOutput, BuffersUntilFlushedUnlessLineByLine) {
    std::string log;
    RecordingSink buffered(&log, "");
    TextOutput out(&buffered, false);
    out << "one" << endl << "two" << endl;
    EXPECT_EQ(buffered.writes, 0);
    out.flush();
    EXPECT_EQ(buffered.writes, 1);

    RecordingSink lines(&log, "");
    TextOutput err(&lines, true);
    err << "quorlin: "
        << "x";
    EXPECT_EQ(lines.writes, 0);
    err << endl;
    EXPECT_EQ(lines.writes, 1);
}

// A diagnostic written after a result must reach the user after it, though
// the result is still buffered.
TEST(TextOutput, TiedStreamsKeepTheOrderOfWriting) {
    std::string log;
    RecordingSink outSink(&log, "<out>");
    RecordingSink errSink(&log, "<err>");
    TextOutput out(&outSink, false);
    TextOutput err(&errSink, true);
    out.tie(&err);
    err.tie(&out);
    out << "Result: x" << endl;
    err << "quorlin: failed" << endl;
    out << "usage" << endl;
    out.flush();
    EXPECT_EQ(log, "<out>Result: x\n<err>quorlin: failed\n<out>usage\n");
}

TEST(TextOutput, RedirectSendsPendingBytesToThePreviousSink) {
    std::string first, second;
    RecordingSink a(&first, ""), b(&second, "");
    TextOutput out(&a, false);
    out << "old";
    EXPECT_EQ(out.redirect(&b), &a);
    out << "new";
    out.flush();
    EXPECT_EQ(first, "old");
    EXPECT_EQ(second, "new");
}

}  // namespace
}  // namespace quorlin
