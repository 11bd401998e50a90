// The process's cache of large byte buffers. A large allocation that is
// freed and made again costs a page fault per 4 KiB the next time it is
// touched, several times the cost of moving the bytes; parcels, frame
// receivers and senders hand their large buffers back here instead, so
// back-to-back large calls reuse the same memory, whichever thread of the
// process serves the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorlin::internal {

// Buffers below this are left to the allocator: it serves them from its
// heap, which it reuses without fresh pages. From this size up glibc maps
// each block on its own, and the first fresh large buffer pins its
// threshold here, so that one freed rather than cached goes back to the
// system instead of staying in a thread's arena. This also keeps the
// service manager, whose largest buffer is one page of the name list, out
// of the cache.
constexpr size_t kCachedBufferMinimum = 128 * 1024;

// What the cache holds at most, all threads together: the buffers of a few
// of the largest calls in flight at once (each takes about three: the one
// read, the reply written and what the socket has not taken of it).
constexpr size_t kCachedBytesMaximum = 8 * 1024 * 1024;

// A buffer with room for at least `capacity` bytes, from the cache when one
// fits: the smallest with room for `preferred` bytes when there is one,
// else the smallest with room for `capacity`. Its size and contents are
// unspecified.
std::vector<uint8_t> takeBuffer(size_t capacity, size_t preferred = 0);

// Keeps `buffer` for a later takeBuffer() when it is large and the cache has
// room for it, making room by letting smaller ones go; frees it otherwise.
void giveBuffer(std::vector<uint8_t>&& buffer);

// The bytes the cache holds now.
size_t cachedBytes();

}  // namespace quorlin::internal
