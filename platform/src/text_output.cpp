// Buffered text streams over the standard descriptors.
#include "quorlin/text_output.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "quorlin/string8.h"

namespace quorlin {

namespace {

// writeText flushes once the buffer holds at least 16384 bytes, even with no line end, so one
// large append can leave the buffer above this size until that flush.
constexpr size_t kBufferLimit = 16 * 1024;

// Writes to a descriptor. A reader that has gone away (a closed pipe) or a
// full disk loses the output but never stops or kills the program; the
// first error is kept for the program to report.
class FdSink : public TextOutput::Sink {
  public:
    explicit FdSink(int fd) : mFd(fd) {}
    void write(const char* bytes, size_t length) override {
        // Once mError is set, this loop never runs again, so every later write is dropped and the
        // first error stays the one reported.
        while (length > 0 && mError == 0) {
            const ssize_t written = ::write(mFd, bytes, length);
            // A write interrupted by a signal is retried with the same bytes.
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                // A write of nothing for a non-empty buffer: the file takes no more.
                mError = written < 0 ? errno : ENOSPC;
                break;
            }
            // A partial write moves past the bytes that were taken and sends the rest on the next
            // pass.
            bytes += written;
            length -= static_cast<size_t>(written);
        }
    }
    int error() const override { return mError; }

  private:
    int mFd;
    int mError = 0;
};

struct StandardStreams {
    FdSink outSink{STDOUT_FILENO};
    FdSink errSink{STDERR_FILENO};
    // Standard output flushes on each line only when it is a terminal, while standard error always
    // does.
    TextOutput out{&outSink, isatty(STDOUT_FILENO) == 1};
    TextOutput err{&errSink, true};
};

StandardStreams* makeStandardStreams();

StandardStreams& standardStreams() {
    // The static is initialised once, on first use, so makeStandardStreams and its atexit
    // registration run only once.
    static StandardStreams* const streams = makeStandardStreams();
    return *streams;
}

void flushStandardStreams() {
    standardStreams().out.flush();
    standardStreams().err.flush();
}

// The standard streams are never destroyed, so that destructors that run
// at exit can still write to them; an exit handler flushes them instead.
StandardStreams* makeStandardStreams() {
    auto* streams = new StandardStreams;
    // Tying both ways gives the streams one shared mutex, and each flushes the other first, so
    // text from the two streams comes out in the order it was written.
    streams->out.tie(&streams->err);
    streams->err.tie(&streams->out);
    std::atexit(flushStandardStreams);
    return streams;
}

}  // namespace

TextOutput& standardOutput() {
    return standardStreams().out;
}

TextOutput& standardError() {
    return standardStreams().err;
}

TextOutput::TextOutput(Sink* sink, bool flushEachLine)
    : mLock(std::make_shared<std::recursive_mutex>()), mSink(sink), mFlushEachLine(flushEachLine) {}

TextOutput::~TextOutput() {
    flush();
}

TextOutput& TextOutput::writeText(const char* bytes, size_t length) {
    // The mutex is recursive because flush, redirect and tied flushes lock it again while it is
    // already held.
    const std::lock_guard guard(*mLock);
    mBuffer.append(bytes, length);
    // Only the newly appended bytes are searched for a newline, not the whole buffer.
    const bool lineEnded = mFlushEachLine && std::memchr(bytes, '\n', length) != nullptr;
    if (lineEnded || mBuffer.size() >= kBufferLimit) {
        flush();
    }
    return *this;
}

void TextOutput::flush() {
    const std::lock_guard guard(*mLock);
    // The guard stops the two tied streams from flushing each other in turn.
    if (mBuffer.empty() || mFlushing) {
        return;
    }
    mFlushing = true;
    if (mTied != nullptr) {
        mTied->flush();
    }
    // Write failures are not returned here; they stay in the sink and are read through writeError.
    mSink->write(mBuffer.data(), mBuffer.size());
    mBuffer.clear();
    mFlushing = false;
}

int TextOutput::writeError() const {
    const std::lock_guard guard(*mLock);
    return mSink->error();
}

TextOutput::Sink* TextOutput::redirect(Sink* sink) {
    const std::lock_guard guard(*mLock);
    // Pending text is flushed first, so it goes to the old sink and not to the new one.
    flush();
    Sink* previous = mSink;
    mSink = sink;
    return previous;
}

void TextOutput::tie(TextOutput* other) {
    mTied = other;
    // After this call the stream uses the other stream's mutex in place of its own, so tie must
    // happen before other threads use either stream; it links only one direction.
    mLock = other->mLock;
}

TextStatement::TextStatement(TextStatement&& other) noexcept
    : mOut(other.mOut), mText(std::move(other.mText)) {
    // The moved-from text is cleared so that its destructor writes nothing, because a moved-from
    // std::string is not guaranteed to be empty.
    other.mText.clear();
}

TextStatement::~TextStatement() {
    // All pieces of one statement reach the stream in a single writeText call, so statements from
    // different threads are not mixed together.
    writeOut();
}

void TextStatement::writeOut() {
    if (!mText.empty()) {
        mOut->writeText(mText.data(), mText.size());
        mText.clear();
    }
}

TextStatement&& operator<<(TextStatement&& statement, const char* text) {
    statement.append(text, std::strlen(text));
    return std::move(statement);
}

TextStatement&& operator<<(TextStatement&& statement, const std::string& text) {
    statement.append(text.data(), text.size());
    return std::move(statement);
}

TextStatement&& operator<<(TextStatement&& statement, const String8& text) {
    statement.append(text.c_str(), text.size());
    return std::move(statement);
}

TextStatement&& operator<<(TextStatement&& statement, uint32_t value) {
    // Sixteen characters are enough, since a uint32_t has at most 10 digits and an int32_t needs
    // at most 11 characters with its sign.
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    statement.append(digits, static_cast<size_t>(result.ptr - digits));
    return std::move(statement);
}

TextStatement&& operator<<(TextStatement&& statement, int32_t value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    statement.append(digits, static_cast<size_t>(result.ptr - digits));
    return std::move(statement);
}

TextStatement&& operator<<(TextStatement&& statement, TextOutput& (*manipulator)(TextOutput&)) {
    // endl is added to the statement's own text so the line stays in one write; any other
    // manipulator first writes the pending text, then acts on the stream.
    if (manipulator == &endl) {
        statement.append("\n", 1);
    } else {
        statement.writeOut();
        manipulator(statement.stream());
    }
    return std::move(statement);
}

namespace {

template <typename Piece>
TextStatement beginStatement(TextOutput& out, Piece piece) {
    TextStatement statement(out);
    std::move(statement) << piece;
    return statement;
}

}  // namespace

TextStatement operator<<(TextOutput& out, const char* text) {
    return beginStatement(out, text);
}

TextStatement operator<<(TextOutput& out, const std::string& text) {
    // The explicit reference argument makes Piece a reference type, so the string is not copied
    // into the parameter.
    return beginStatement<const std::string&>(out, text);
}

TextStatement operator<<(TextOutput& out, const String8& text) {
    return beginStatement<const String8&>(out, text);
}

TextStatement operator<<(TextOutput& out, uint32_t value) {
    return beginStatement(out, value);
}

TextStatement operator<<(TextOutput& out, int32_t value) {
    return beginStatement(out, value);
}

TextStatement operator<<(TextOutput& out, TextOutput& (*manipulator)(TextOutput&)) {
    return beginStatement(out, manipulator);
}

TextOutput& endl(TextOutput& out) {
    return out.writeText("\n", 1);
}

}  // namespace quorlin
