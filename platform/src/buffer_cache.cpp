// The process's cache of large buffers.
#include "buffer_cache.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <mutex>
#include <utility>

namespace quorlin::internal {

namespace {

// One process-wide store rather than one per thread: a service's pool
// threads take turns reading, so the thread that needs a buffer for the
// next call is seldom the one that gave the last back, and a cache per
// thread missed about once a call while holding up to two buffers on each
// thread. Never destroyed, so that parcels in static or thread_local
// storage, destroyed after it at exit, still find it.
struct Cache {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> buffers;
    size_t bytes = 0;  // capacity of the buffers held
};

Cache& cache() {
    static Cache* const shared = new Cache;
    return *shared;
}

// glibc maps each block from its threshold up on its own and unmaps it when
// freed, but it raises the threshold to the size of the first such block
// freed: from then on large buffers come from each thread's arena, which
// keeps up to twice the threshold of freed memory, so a pool of threads
// holds megabytes that no buffer uses (several beyond what a user's quota
// allows, under callers who each send most of a large call). Pinned where
// it starts, every large buffer that the cache does not keep goes back to
// the system when freed; reuse is the cache's business.
bool pinAllocatorThreshold() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kCachedBufferMinimum));
#endif
    return true;
}

std::vector<uint8_t> freshBuffer(size_t capacity) {
    [[maybe_unused]] static const bool pinned = pinAllocatorThreshold();
    std::vector<uint8_t> buffer;
    buffer.reserve(capacity);
    return buffer;
}

size_t smallestIndex(const std::vector<std::vector<uint8_t>>& buffers) {
    size_t smallest = 0;
    for (size_t i = 1; i < buffers.size(); ++i) {
        if (buffers[i].capacity() < buffers[smallest].capacity()) {
            smallest = i;
        }
    }
    return smallest;
}

// The smallest of `buffers` with room for `capacity`, or buffers.size().
size_t smallestFitting(const std::vector<std::vector<uint8_t>>& buffers, size_t capacity) {
    size_t best = buffers.size();
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (buffers[i].capacity() >= capacity &&
            (best == buffers.size() || buffers[i].capacity() < buffers[best].capacity())) {
            best = i;
        }
    }
    return best;
}

}  // namespace

std::vector<uint8_t> takeBuffer(size_t capacity, size_t preferred) {
    Cache& shared = cache();
    std::unique_lock guard(shared.lock);
    std::vector<std::vector<uint8_t>>& buffers = shared.buffers;
    // The smallest that fits, so that the largest stays for the largest need.
    size_t best = smallestFitting(buffers, std::max(capacity, preferred));
    if (best == buffers.size()) {
        best = smallestFitting(buffers, capacity);
    }
    if (best == buffers.size()) {
        guard.unlock();
        return freshBuffer(capacity);
    }
    std::vector<uint8_t> buffer = std::move(buffers[best]);
    buffers.erase(buffers.begin() + static_cast<ptrdiff_t>(best));
    shared.bytes -= buffer.capacity();
    return buffer;
}

void giveBuffer(std::vector<uint8_t>&& buffer) {
    if (buffer.capacity() < kCachedBufferMinimum) {
        std::vector<uint8_t> freed = std::move(buffer);
        return;
    }
    // Freed outside the lock: unmapping a large block takes a while.
    std::vector<std::vector<uint8_t>> evicted;
    Cache& shared = cache();
    const std::lock_guard guard(shared.lock);
    std::vector<std::vector<uint8_t>>& buffers = shared.buffers;
    shared.bytes += buffer.capacity();
    buffers.push_back(std::move(buffer));
    // Keep the larger ones: they serve every smaller request too.
    while (shared.bytes > kCachedBytesMaximum) {
        const size_t smallest = smallestIndex(buffers);
        shared.bytes -= buffers[smallest].capacity();
        evicted.push_back(std::move(buffers[smallest]));
        buffers.erase(buffers.begin() + static_cast<ptrdiff_t>(smallest));
    }
}

size_t cachedBytes() {
    Cache& shared = cache();
    const std::lock_guard guard(shared.lock);
    return shared.bytes;
}

}  // namespace quorlin::internal
