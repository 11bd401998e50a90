// Byte text.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace quorlin {

// Holds its bytes in a std::string with no encoding check, unlike String16, which decodes UTF-8;
// equality compares the bytes exactly.
class String8 {
  public:
    String8() = default;
    // text must not be null, since it is read as a zero-terminated string.
    explicit String8(const char* text) : mBytes(text) {}
    explicit String8(std::string bytes) : mBytes(std::move(bytes)) {}

    // Appends a zero-terminated byte string; an empty one adds nothing.
    void append(const char* text) { mBytes.append(text); }
    // Copies exactly length bytes, so zero bytes inside are kept.
    void append(const char* bytes, size_t length) { mBytes.append(bytes, length); }

    size_t size() const { return mBytes.size(); }
    bool empty() const { return mBytes.empty(); }
    // Points into the held string: valid only until the next append or the object's end.
    const char* c_str() const { return mBytes.c_str(); }
    const std::string& string() const { return mBytes; }

    friend bool operator==(const String8&, const String8&) = default;

  private:
    std::string mBytes;
};

}  // namespace quorlin
