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

  private:
    class StringSink : public TextOutput::Sink {
      public:
        StringSink(std::string* own, std::string* both) : mOwn(own), mBoth(both) {}
        void write(const char* bytes, size_t length) override;

      private:
        std::string* mOwn;
        std::string* mBoth;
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

// Runs the entry with argv[0] "quorlin" followed by `words`.
ToolResult runTool(const std::vector<std::string>& words);

// The usage text, exactly.
extern const char kUsageText[];

}  // namespace quorlin::testing
