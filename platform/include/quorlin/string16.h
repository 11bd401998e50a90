// UTF-16 text, as names and parcel strings are held on the platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlin {

class String16 {
  public:
    String16() = default;
    // Decodes UTF-8: each invalid sequence becomes one U+FFFD, and a
    // character beyond the BMP becomes a surrogate pair.
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t length);
    explicit String16(std::string_view utf8);
    explicit String16(std::u16string units) : mUnits(std::move(units)) {}
    explicit String16(std::u16string_view units) : mUnits(units) {}
    explicit String16(const char16_t* units) : mUnits(units) {}

    size_t size() const { return mUnits.size(); }
    bool empty() const { return mUnits.empty(); }
    const char16_t* data() const { return mUnits.data(); }
    char16_t operator[](size_t index) const { return mUnits[index]; }
    std::u16string_view view() const { return mUnits; }
    const std::u16string& units() const { return mUnits; }

    // Code-unit order, which is the order the service manager lists names in.
    friend auto operator<=>(const String16&, const String16&) = default;
    friend bool operator==(const String16&, const String16&) = default;

  private:
    std::u16string mUnits;
};

// Encodes as UTF-8; a surrogate without its other half becomes U+FFFD.
std::string toUtf8(const String16& text);

}  // namespace quorlin
