// The per-thread cache of large buffers.
#include "buffer_cache.h"

#include <utility>

namespace quorlin::internal {

namespace {

// Two buffers cover one call in flight: the request (or reply) being read
// and the parcel being written. The cache never holds more.
constexpr size_t kCachedBuffers = 2;

// Set once the thread's cache is destroyed. Parcels in static or other
// thread_local storage may be destroyed after it, at exit; they must find
// out without touching the dead cache, so this flag needs no destructor.
thread_local bool tCacheGone = false;

struct Cache {
    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache() { tCacheGone = true; }

    std::vector<std::vector<uint8_t>> buffers;
};

thread_local Cache tCache;

std::vector<uint8_t> freshBuffer(size_t capacity) {
    std::vector<uint8_t> buffer;
    buffer.reserve(capacity);
    return buffer;
}

}  // namespace

std::vector<uint8_t> takeBuffer(size_t capacity) {
    if (tCacheGone) {
        return freshBuffer(capacity);
    }
    std::vector<std::vector<uint8_t>>& cache = tCache.buffers;
    // The smallest that fits, so that the largest stays for the largest need.
    size_t best = cache.size();
    for (size_t i = 0; i < cache.size(); ++i) {
        if (cache[i].capacity() >= capacity &&
            (best == cache.size() || cache[i].capacity() < cache[best].capacity())) {
            best = i;
        }
    }
    if (best == cache.size()) {
        return freshBuffer(capacity);
    }
    std::vector<uint8_t> buffer = std::move(cache[best]);
    cache.erase(cache.begin() + static_cast<ptrdiff_t>(best));
    return buffer;
}

void giveBuffer(std::vector<uint8_t>&& buffer) {
    if (buffer.capacity() < kCachedBufferMinimum || tCacheGone) {
        std::vector<uint8_t> freed = std::move(buffer);
        return;
    }
    std::vector<std::vector<uint8_t>>& cache = tCache.buffers;
    if (cache.size() == kCachedBuffers) {
        // Keep the larger ones: they serve every smaller request too.
        size_t smallest = 0;
        for (size_t i = 1; i < cache.size(); ++i) {
            if (cache[i].capacity() < cache[smallest].capacity()) {
                smallest = i;
            }
        }
        if (cache[smallest].capacity() >= buffer.capacity()) {
            std::vector<uint8_t> freed = std::move(buffer);
            return;
        }
        cache.erase(cache.begin() + static_cast<ptrdiff_t>(smallest));
    }
    cache.push_back(std::move(buffer));
}

}  // namespace quorlin::internal
