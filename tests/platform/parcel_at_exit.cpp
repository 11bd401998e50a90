// A process whose parcels are destroyed at exit, after the static objects
// made after them: a static parcel and a thread_local one, each holding a
// buffer large enough for the cache, which they give back then. The process
// must end with status 0 instead of corrupting the heap.
#include <string>
#include <thread>
#include <vector>

#include "buffer_cache.h"
#include "quorlin/parcel.h"

namespace {

using quorlin::Parcel;

constexpr size_t kLargeUnits = 128 * 1024;   // 256 KiB of text
constexpr size_t kSmallerUnits = 96 * 1024;  // still cached, and evicted first

Parcel gStaticParcel;

// Parcels gone before exit leave the cache full of buffers smaller than the
// ones still held, so that a buffer given back at exit evicts one.
void fillTheCache() {
    std::vector<Parcel> parcels(quorlin::internal::kCachedBytesMaximum / (2 * kSmallerUnits) + 1);
    for (Parcel& parcel : parcels) {
        parcel.writeString16(std::u16string(kSmallerUnits, u'a'));
    }
}

void holdALargeThreadLocalParcel() {
    // Destroyed when the thread ends, after everything the thread made.
    thread_local Parcel parcel;
    parcel.writeString16(std::u16string(kLargeUnits, u't'));
    fillTheCache();
}

}  // namespace

int main() {
    std::thread worker(holdALargeThreadLocalParcel);
    worker.join();
    gStaticParcel.writeString16(std::u16string(kLargeUnits, u's'));
    fillTheCache();
    return gStaticParcel.readString16().size() == kLargeUnits ? 0 : 1;
}
