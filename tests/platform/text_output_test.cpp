// The text streams: exact bytes, integer text, and order across two streams.
#include "quorlin/text_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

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

constexpr int32_t kWriters = 4;

// Where `log` stops being whole lines "thread T line I" with each of
// `threads` in order, `lines` of them: that line, or "" when it does not.
std::string firstWrongLine(const std::string& log, const std::vector<int32_t>& threads,
                           uint32_t lines) {
    std::vector<uint32_t> next(kWriters, 0);
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);) {
        int thread = -1;
        unsigned number = 0;
        char rest = 0;
        if (std::sscanf(line.c_str(), "thread %d line %u%c", &thread, &number, &rest) != 2 ||
            thread < 0 || thread >= kWriters || next[thread] != number) {
            return line;
        }
        ++next[thread];
    }
    for (const int32_t thread : threads) {
        if (next[thread] != lines) {
            return "(the end, before thread " + std::to_string(thread) + " line " +
                   std::to_string(next[thread]) + ")";
        }
    }
    return "";
}

// Handlers on a pool write to the same streams at once: no data race, and
// each statement reaches its sink whole, even across two tied streams that
// flush each other.
TEST(TextOutput, StatementsFromManyThreadsArriveWhole) {
    std::string outLog, errLog;
    RecordingSink outSink(&outLog, ""), errSink(&errLog, "");
    TextOutput out(&outSink, false);
    TextOutput err(&errSink, true);
    out.tie(&err);
    err.tie(&out);
    constexpr uint32_t kLines = 2000;
    const std::vector<int32_t> toOut = {0, 2}, toErr = {1, 3};
    std::latch start(kWriters);  // all at once, not each done before the next starts
    std::vector<std::thread> writers;
    for (int32_t thread = 0; thread < kWriters; ++thread) {
        writers.emplace_back([&, thread] {
            TextOutput& stream = thread % 2 == 0 ? out : err;
            start.arrive_and_wait();
            for (uint32_t i = 0; i < kLines; ++i) {
                stream << "thread " << thread << " line " << i << endl;
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    out.flush();
    EXPECT_EQ(firstWrongLine(outLog, toOut, kLines), "");
    EXPECT_EQ(firstWrongLine(errLog, toErr, kLines), "");
}

}  // namespace
}  // namespace quorlin
