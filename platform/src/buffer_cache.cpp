// The per-thread cache of large buffers.
#include "buffer_cache.h"

#include <utility>

namespace quorlin::internal {

namespace {

// Two buffers cover one call in flight: the request (or reply) being read
// and the parcel being written. The cache never holds more.
constexpr size_t kCachedBuffers = 2;

thread_local std::vector<std::vector<uint8_t>> tCache;

}  // namespace

std::vector<uint8_t> takeBuffer(size_t capacity) {
    // The smallest that fits, so that the largest stays for the largest need.
    size_t best = tCache.size();
    for (size_t i = 0; i < tCache.size(); ++i) {
        if (tCache[i].capacity() >= capacity &&
            (best == tCache.size() || tCache[i].capacity() < tCache[best].capacity())) {
            best = i;
        }
    }
    if (best < tCache.size()) {
        std::vector<uint8_t> buffer = std::move(tCache[best]);
        tCache.erase(tCache.begin() + static_cast<ptrdiff_t>(best));
        return buffer;
    }
    std::vector<uint8_t> buffer;
    buffer.reserve(capacity);
    return buffer;
}

void giveBuffer(std::vector<uint8_t>&& buffer) {
    if (buffer.capacity() < kCachedBufferMinimum) {
        return;
    }
    if (tCache.size() == kCachedBuffers) {
        // Keep the larger ones: they serve every smaller request too.
        size_t smallest = 0;
        for (size_t i = 1; i < tCache.size(); ++i) {
            if (tCache[i].capacity() < tCache[smallest].capacity()) {
                smallest = i;
            }
        }
        if (tCache[smallest].capacity() >= buffer.capacity()) {
            return;
        }
        tCache.erase(tCache.begin() + static_cast<ptrdiff_t>(smallest));
    }
    tCache.push_back(std::move(buffer));
}

}  // namespace quorlin::internal
