// A process whose parcels outlive the buffer cache of their thread: a static
// parcel and a thread_local one, each holding a buffer large enough for the
// cache. Both are destroyed after the cache, at exit; the process must end
// with status 0 instead of corrupting the heap.
#include <string>
#include <thread>

#include "quorlin/parcel.h"

namespace {

using quorlin::Parcel;

constexpr size_t kLargeUnits = 128 * 1024;   // 256 KiB of text
constexpr size_t kSmallerUnits = 96 * 1024;  // still cached, and evicted first

Parcel gStaticParcel;

// Two parcels gone before exit leave the cache full of buffers smaller than
// the ones still held, so that a buffer given back at exit evicts one.
void fillTheCache() {
    Parcel first;
    Parcel second;
    first.writeString16(std::u16string(kSmallerUnits, u'a'));
    second.writeString16(std::u16string(kSmallerUnits, u'b'));
}

void holdALargeThreadLocalParcel() {
    // Constructed before the thread first uses its cache, so destroyed after it.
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
