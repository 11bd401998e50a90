// A number from a command line, within the range its option states.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace quorlin::ipc {

// Whether `text` is a decimal number from `min` to `max`, written as
// digits alone: no sign, no blank, nothing after it. A number too big for
// any type is refused like one past `max`, never wrapped or cut.
inline bool parseBoundedNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t* value) {
    uint64_t parsed = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed);
    if (text.empty() || error != std::errc() || stop != end || parsed < min || parsed > max) {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace quorlin::ipc
