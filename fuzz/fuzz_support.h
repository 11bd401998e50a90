// What the fuzz harnesses share: a failed check that libFuzzer reports as a
// crash, and a text sink that keeps what a stream wrote.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "process_usage.h"
#include "quorlin/text_output.h"

// A broken promise is a crash, so that libFuzzer stops and keeps the input.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace quorlin::fuzz {

using quorlin::testing::openDescriptors;

class StringSink : public TextOutput::Sink {
  public:
    void write(const char* bytes, size_t length) override { text.append(bytes, length); }
    std::string text;
};

// Reads `size` little pieces of the input one at a time; past the end it
// gives zeros, so a harness never needs to count what is left.
class InputReader {
  public:
    InputReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool done() const { return mAt >= mSize; }
    size_t left() const { return mSize - mAt; }
    uint8_t byte() { return done() ? 0 : mData[mAt++]; }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    // Up to `count` bytes, fewer when the input ends first.
    const uint8_t* take(size_t count, size_t* taken) {
        *taken = count < left() ? count : left();
        const uint8_t* at = mData + mAt;
        mAt += *taken;
        return at;
    }

  private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

}  // namespace quorlin::fuzz
