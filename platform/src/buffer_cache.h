// A per-thread cache of large byte buffers. A large allocation that is
// freed and made again costs a page fault per 4 KiB the next time it is
// touched, several times the cost of moving the bytes; parcels and frame
// receivers hand their large buffers back here instead, so back-to-back
// large calls reuse the same memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorlin::internal {

// Buffers below this are left to the allocator: it serves them from its
// heap, which it reuses without fresh pages (its threshold for mapping a
// block of its own starts at 128 KiB). This also keeps the service manager,
// whose largest buffer is one page of the name list, out of the cache.
constexpr size_t kCachedBufferMinimum = 128 * 1024;

// A buffer with room for at least `capacity` bytes, from the cache when one
// fits. Its size and contents are unspecified.
std::vector<uint8_t> takeBuffer(size_t capacity);

// Keeps `buffer` for a later takeBuffer() when it is large and the cache has
// room; frees it otherwise. Once the thread's cache is destroyed (at exit, a
// static or thread_local parcel may outlive it) every buffer is freed.
void giveBuffer(std::vector<uint8_t>&& buffer);

}  // namespace quorlin::internal
