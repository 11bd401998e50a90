// In-process runs of the tool with captured output.
#include "tool_runner.h"

#include <unistd.h>

#include <cstdio>

#include "entry.h"

namespace quorlin::testing {

// Entry tests compare the tool's usage output to this text byte for byte and pin its size at 248
// bytes, so any edit here must match the tool exactly.
const char kUsageText[] =
    "Usage: quorlin [-h|-?]\n"
    "       quorlin list\n"
    "       quorlin check SERVICE\n"
    "       quorlin call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Once fail() has set a non-zero code, each write is dropped and error() reports that code.
// Otherwise the bytes go to this stream's own string and to the shared string, which is how both()
// keeps the order of writes across the two streams.
void OutputCapture::StringSink::write(const char* bytes, size_t length) {
    if (mFailWith != 0) {
        mError = mFailWith;
        return;
    }
    mOwn->append(bytes, length);
    mBoth->append(bytes, length);
}

// redirect returns the sink it replaces, and that sink is kept for the destructor. The sinks are
// declared before these pointers, so they are built before their addresses are handed over.
OutputCapture::OutputCapture()
    : mPreviousOut(aout.redirect(&mOutSink)), mPreviousErr(aerr.redirect(&mErrSink)) {}

// Restoring the saved sinks lets captures nest, as long as they end in reverse order.
OutputCapture::~OutputCapture() {
    aout.redirect(mPreviousOut);
    aerr.redirect(mPreviousErr);
}

// The flush pushes anything aout still holds into mOutSink; without it, the latest text could be
// missing from the string.
std::string OutputCapture::out() {
    aout.flush();
    return mOut;
}

std::string OutputCapture::err() {
    aerr.flush();
    return mErr;
}

std::string OutputCapture::both() {
    aout.flush();
    aerr.flush();
    return mBoth;
}

namespace {

// Catches what is written straight to descriptor 2 while it lives.
class StderrCapture {
  public:
    // stderr is flushed before dup2, so bytes buffered earlier reach the real descriptor 2 and not
    // the file. mSaved keeps the original descriptor for restore().
    StderrCapture() : mFile(std::tmpfile()), mSaved(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        dup2(fileno(mFile), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        std::fclose(mFile);
    }
    // Restoring first flushes the last bytes into the file and sends later writes back to the real
    // stderr; the rewind then reads from the start.
    std::string text() {
        restore();
        std::string text;
        std::rewind(mFile);
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof(buffer), mFile)) {
            text.append(buffer, n);
        }
        return text;
    }

  private:
    // Setting mSaved to -1 makes a second call do nothing, since both text() and the destructor
    // call this.
    void restore() {
        if (mSaved >= 0) {
            std::fflush(stderr);
            dup2(mSaved, STDERR_FILENO);
            close(mSaved);
            mSaved = -1;
        }
    }

    FILE* mFile;
    int mSaved;
};

}  // namespace

// storage owns the strings so the char* pointers in argv stay valid through the run, and the
// trailing nullptr ends argv as main's would. The results are read before the captures go out of
// scope, and rawStderr comes last.
ToolResult runTool(const std::vector<std::string>& words, StreamFailures failures) {
    std::vector<std::string> storage{"quorlin"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : storage) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    ToolResult result;
    OutputCapture capture;
    capture.failOut(failures.out);
    capture.failErr(failures.err);
    StderrCapture rawStderr;
    // argc counts argv[0] but not the trailing nullptr.
    result.status = tool::runQuorlin(static_cast<int>(storage.size()), argv.data());
    result.out = capture.out();
    result.err = capture.err();
    result.both = capture.both();
    result.rawStderr = rawStderr.text();
    return result;
}

}  // namespace quorlin::testing
