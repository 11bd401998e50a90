// UTF-8 to UTF-16 decoding.
#include "quorlin/string16.h"

#include <cstring>

namespace quorlin {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void appendCodePoint(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
        return;
    }
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

// Decodes with the replacement rule that browsers and most runtimes share:
// every maximal ill-formed subsequence yields exactly one U+FFFD, so the
// same bytes always give the same text.
std::u16string decodeUtf8(const unsigned char* bytes, size_t length) {
    std::u16string out;
    out.reserve(length);
    char32_t codePoint = 0;
    int needed = 0;
    int seen = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = bytes[i];
        if (needed == 0) {
            if (byte <= 0x7F) {
                out.push_back(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                codePoint = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                lower = byte == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
                upper = byte == 0xED ? 0x9F : 0xBF;  // no encoded surrogates
                needed = 2;
                codePoint = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                lower = byte == 0xF0 ? 0x90 : 0x80;  // no overlong forms
                upper = byte == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
                needed = 3;
                codePoint = byte & 0x07;
            } else {
                out.push_back(kReplacement);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // The sequence ends here; this byte starts whatever comes next.
            out.push_back(kReplacement);
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            --i;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        codePoint = (codePoint << 6) | (byte & 0x3F);
        if (++seen == needed) {
            appendCodePoint(out, codePoint);
            needed = seen = 0;
        }
    }
    if (needed != 0) {
        out.push_back(kReplacement);
    }
    return out;
}

}  // namespace

String16::String16(const char* utf8) : String16(utf8, std::strlen(utf8)) {}

String16::String16(const char* utf8, size_t length)
    : mUnits(decodeUtf8(reinterpret_cast<const unsigned char*>(utf8), length)) {}

}  // namespace quorlin
