// UTF-8 to UTF-16 and back.
#include "quorlin/string16.h"

#include <cstring>

#include "utf8.h"

namespace quorlin {

namespace {

constexpr char16_t kReplacement = 0xFFFD;
// What decodeNext gives for one maximal ill-formed subsequence.
constexpr char32_t kIllFormed = 0xFFFFFFFF;

// Decodes the sequence that starts at bytes[*at] and moves *at past it,
// with the replacement rule that browsers and most runtimes share: every
// maximal ill-formed subsequence is one kIllFormed, and the byte that ends
// a broken sequence starts the next one, so the same bytes always give the
// same text.
char32_t decodeNext(const unsigned char* bytes, size_t length, size_t* at) {
    const unsigned char lead = bytes[(*at)++];
    if (lead <= 0x7F) {
        return lead;
    }
    int needed = 0;
    char32_t codePoint = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        lower = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        upper = lead == 0xED ? 0x9F : 0xBF;  // no encoded surrogates
        needed = 2;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        lower = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        upper = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        needed = 3;
        codePoint = lead & 0x07;
    } else {
        return kIllFormed;
    }
    for (int seen = 0; seen < needed; ++seen) {
        if (*at >= length || bytes[*at] < lower || bytes[*at] > upper) {
            return kIllFormed;
        }
        codePoint = (codePoint << 6) | (bytes[(*at)++] & 0x3F);
        lower = 0x80;
        upper = 0xBF;
    }
    return codePoint;
}

void appendCodePoint(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
        return;
    }
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

std::u16string decodeUtf8(const unsigned char* bytes, size_t length) {
    std::u16string out;
    out.reserve(length);
    size_t at = 0;
    while (at < length) {
        const char32_t codePoint = decodeNext(bytes, length, &at);
        appendCodePoint(out, codePoint == kIllFormed ? kReplacement : codePoint);
    }
    return out;
}

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

bool isLeadSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isTrailSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

String16::String16(const char* utf8) : String16(utf8, std::strlen(utf8)) {}

String16::String16(const char* utf8, size_t length)
    : mUnits(decodeUtf8(reinterpret_cast<const unsigned char*>(utf8), length)) {}

String16::String16(std::string_view utf8) : String16(utf8.data(), utf8.size()) {}

std::string toUtf8(const String16& text) {
    std::string out;
    out.reserve(text.size());
    const std::u16string_view units = text.view();
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (isLeadSurrogate(unit) && i + 1 < units.size() && isTrailSurrogate(units[i + 1])) {
            appendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (units[++i] - 0xDC00));
        } else if (isLeadSurrogate(unit) || isTrailSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

namespace internal {

bool isValidUtf8(std::string_view bytes) {
    const auto* first = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t at = 0;
    while (at < bytes.size()) {
        if (first[at] < 0x80) {
            ++at;  // most text is ASCII: no call for it
        } else if (decodeNext(first, bytes.size(), &at) == kIllFormed) {
            return false;
        }
    }
    return true;
}

}  // namespace internal

}  // namespace quorlin
