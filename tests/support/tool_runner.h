// Runs the tool's entry in process and captures everything it writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorlin/text_output.h"

namespace quorlin::testing {

// Sends aout and aerr into strings while it lives; `both` keeps the order
// in which the two streams wrote, as a terminal would show it.
class OutputCapture {
  public:
    OutputCapture();
    ~OutputCapture();
    std::string out();
    std::string err();
    std::string both();
    // From now on the stream's writes are lost, and once one is tried it
    // reports `error`, as a full disk (ENOSPC) or a reader that went away
    // (EPIPE) would.
    void failOut(int error) { mOutSink.fail(error); }
    void failErr(int error) { mErrSink.fail(error); }

  private:
    class StringSink : public TextOutput::Sink {
      public:
        StringSink(std::string* own, std::string* both) : mOwn(own), mBoth(both) {}
        void write(const char* bytes, size_t length) override;
        int error() const override { return mError; }
        void fail(int error) { mFailWith = error; }

      private:
        std::string* mOwn;
        std::string* mBoth;
        int mFailWith = 0;
        int mError = 0;
    };

    std::string mOut, mErr, mBoth;
    StringSink mOutSink{&mOut, &mBoth};
    StringSink mErrSink{&mErr, &mBoth};
    TextOutput::Sink* mPreviousOut;
    TextOutput::Sink* mPreviousErr;
};

struct ToolResult {
    int32_t status = -1;
    std::string out;        // aout
    std::string err;        // aerr
    std::string both;       // aout and aerr in the order written
    std::string rawStderr;  // what bypassed aerr: the option parser's own diagnostics
};

// Errors that the captured streams report from the start; 0 for none.
struct StreamFailures {
    int out = 0;
    int err = 0;
};

// Runs the entry with argv[0] "quorlin" followed by `words`.
ToolResult runTool(const std::vector<std::string>& words, StreamFailures failures = {});

// The usage text, exactly.
extern const char kUsageText[];

}  // namespace quorlin::testing
