// The process-wide text streams aout (standard output) and aerr (standard error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorlin {

class String8;

class TextOutput {
  public:
    // Where a stream's bytes go. Tests install their own to capture output.
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void write(const char* bytes, size_t length) = 0;
        // The errno of the first write that failed; 0 while every write went out.
        virtual int error() const { return 0; }
    };

    TextOutput(Sink* sink, bool flushEachLine);
    ~TextOutput();

    // Writes exactly `length` bytes.
    TextOutput& writeText(const char* bytes, size_t length);
    // Sends buffered bytes to the sink.
    void flush();
    // Why the sink could not take everything it was given (its errno), or
    // 0. Buffered bytes count only once flushed.
    int writeError() const { return mSink->error(); }

    // Replaces the sink and returns the previous one; pending bytes go to
    // the previous sink first.
    Sink* redirect(Sink* sink);
    // Output order across two streams is kept by flushing the tied stream
    // before this one writes anything out, as a terminal user reads them.
    void tie(TextOutput* other) { mTied = other; }

  private:
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;

    Sink* mSink;
    TextOutput* mTied = nullptr;
    bool mFlushEachLine;
    bool mFlushing = false;
    std::string mBuffer;
};

TextOutput& operator<<(TextOutput& out, const char* text);
TextOutput& operator<<(TextOutput& out, const std::string& text);
TextOutput& operator<<(TextOutput& out, const String8& text);
TextOutput& operator<<(TextOutput& out, uint32_t value);
TextOutput& operator<<(TextOutput& out, int32_t value);
// The newline operation: writes the single byte "\n".
TextOutput& endl(TextOutput& out);
inline TextOutput& operator<<(TextOutput& out, TextOutput& (*manipulator)(TextOutput&)) {
    return manipulator(out);
}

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
