// Whole-message reads and writes on a blocking descriptor, for the
// benchmarks' raw floors.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace quorlin::bench {

// Reads exactly `size` bytes; false at the end of the stream or on an error.
inline bool readAll(int fd, void* bytes, size_t size) {
    auto* at = static_cast<uint8_t*>(bytes);
    while (size > 0) {
        const ssize_t n = read(fd, at, size);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool writeAll(int fd, const void* bytes, size_t size) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace quorlin::bench
