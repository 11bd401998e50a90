// The process-wide text streams aout (standard output) and aerr (standard error).
//
// Any thread may write to a stream, a service's handlers on its pool
// included. Each statement that starts with a stream, as in
// `aerr << "quorlin: " << name << endl;`, is gathered on its own thread and
// handed to the stream in one piece when the statement ends: statements of
// different threads never tear each other, and no lock is held while a
// statement's operands are worked out (one may well write to a stream
// itself). A line written over several statements can have another
// thread's output in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorlin {

class String8;

class TextOutput {
  public:
    // Where a stream's bytes go. Tests install their own to capture output.
    // A stream calls its sink with its lock held, one call at a time.
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void write(const char* bytes, size_t length) = 0;
        // The errno of the first write that failed; 0 while every write went out.
        virtual int error() const { return 0; }
    };

    TextOutput(Sink* sink, bool flushEachLine);
    ~TextOutput();

    // Writes exactly `length` bytes, in one piece.
    TextOutput& writeText(const char* bytes, size_t length);
    // Sends buffered bytes to the sink.
    void flush();
    // Why the sink could not take everything it was given (its errno), or
    // 0. Buffered bytes count only once flushed.
    int writeError() const;

    // Replaces the sink and returns the previous one; pending bytes go to
    // the previous sink first.
    Sink* redirect(Sink* sink);
    // Output order across two streams is kept by flushing the tied stream
    // before this one writes anything out, as a terminal user reads them.
    // This stream takes the other's lock, so that streams tied both ways
    // share one and flush each other without a second lock to wait for: tie
    // them before any thread writes to them.
    void tie(TextOutput* other);

  private:
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;

    // Recursive: a flush takes the tied stream's lock, which is the same.
    std::shared_ptr<std::recursive_mutex> mLock;
    Sink* mSink;
    TextOutput* mTied = nullptr;
    bool mFlushEachLine;
    bool mFlushing = false;
    std::string mBuffer;
};

// One statement's text, gathered as its pieces come and written to its
// stream in one piece when the statement ends (the temporary's end).
class TextStatement {
  public:
    explicit TextStatement(TextOutput& out) : mOut(&out) {}
    TextStatement(TextStatement&& other) noexcept;
    ~TextStatement();

    void append(const char* bytes, size_t length) { mText.append(bytes, length); }
    // Writes what was gathered so far to the stream.
    void writeOut();
    TextOutput& stream() const { return *mOut; }

  private:
    TextStatement(const TextStatement&) = delete;
    TextStatement& operator=(const TextStatement&) = delete;
    TextStatement& operator=(TextStatement&&) = delete;

    TextOutput* mOut;
    std::string mText;
};

// The newline operation: writes the single byte "\n".
TextOutput& endl(TextOutput& out);

TextStatement&& operator<<(TextStatement&& statement, const char* text);
TextStatement&& operator<<(TextStatement&& statement, const std::string& text);
TextStatement&& operator<<(TextStatement&& statement, const String8& text);
TextStatement&& operator<<(TextStatement&& statement, uint32_t value);
TextStatement&& operator<<(TextStatement&& statement, int32_t value);
// endl joins the statement; any other manipulator runs on the stream after
// what the statement gathered before it.
TextStatement&& operator<<(TextStatement&& statement, TextOutput& (*manipulator)(TextOutput&));

// A statement begins with its stream.
TextStatement operator<<(TextOutput& out, const char* text);
TextStatement operator<<(TextOutput& out, const std::string& text);
TextStatement operator<<(TextOutput& out, const String8& text);
TextStatement operator<<(TextOutput& out, uint32_t value);
TextStatement operator<<(TextOutput& out, int32_t value);
TextStatement operator<<(TextOutput& out, TextOutput& (*manipulator)(TextOutput&));

// The standard streams, made at their first use and never destroyed, so
// that constructors and destructors of static objects may write to them.
TextOutput& standardOutput();
TextOutput& standardError();

// An inline variable is initialised before any static object defined after
// it in the same file, so a static object's constructor that writes to
// aout finds it bound, whichever file the linker runs first.
// Results and the usage text; buffered, and flushed at each line when
// standard output is a terminal.
inline TextOutput& aout = standardOutput();
// Diagnostics; written out at the end of each line.
inline TextOutput& aerr = standardError();

}  // namespace quorlin
