// Objects made up for a parcel's binder and descriptor entries, as a
// transport would rebuild them from what came with the bytes, so that a
// harness can have any bytes taken as a received parcel.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "quorlin/binder.h"
#include "quorlin/parcel.h"

namespace quorlin::fuzz {

// The binder a transport would have rebuilt; a call to it fails with
// INVALID_OPERATION.
class InertBinder : public IBinder {
  protected:
    status_t transact(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return INVALID_OPERATION;
    }
};

using ObjectKinds = std::vector<ParcelObject::Kind>;

// The kinds of the object entries in `bytes`, in order, found from the entry
// sizes alone rather than by the parcel's decoder; the walk stops where the
// bytes stop making sense (the parcel refuses them there) and one past the
// bound, which is enough to be refused for.
inline ObjectKinds objectEntryKinds(const uint8_t* bytes, size_t size) {
    ObjectKinds kinds;
    size_t offset = 0;
    while (size - offset >= 8 && kinds.size() <= Parcel::kMaxObjects) {
        uint32_t word[2];
        std::memcpy(word, bytes + offset, sizeof(word));
        if (word[0] == 1 || word[0] == 3) {  // token, string16: a count of units
            offset += 8 + ((size_t{word[1]} * 2 + 3) & ~size_t{3});
        } else if (word[0] == 10 || word[0] == 11) {  // string8, byte array: a count of bytes
            offset += 8 + ((size_t{word[1]} + 3) & ~size_t{3});
        } else if (word[0] == 4) {  // null binder
            offset += 4;
        } else if (word[0] == 7 || word[0] == 9) {  // int64, double
            offset += 12;
        } else if (word[0] == 2 || word[0] == 5 || word[0] == 6 || word[0] == 8) {
            if (word[0] == 5 || word[0] == 6) {
                kinds.push_back(word[0] == 5 ? ParcelObject::Kind::kBinder
                                             : ParcelObject::Kind::kFileDescriptor);
            }
            offset += 8;
        } else {
            break;
        }
        if (offset > size) {
            break;
        }
    }
    return kinds;
}

inline int devNull() {
    static const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    return fd;
}

// The number the next descriptor gets: any left open by a parcel shows here.
inline int lowestFreeDescriptor() {
    const int fd = fcntl(devNull(), F_DUPFD_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    return fd;
}

inline std::vector<ParcelObject> makeObjects(const ObjectKinds& kinds) {
    std::vector<ParcelObject> objects;
    for (const ParcelObject::Kind kind : kinds) {
        if (kind == ParcelObject::Kind::kBinder) {
            objects.push_back({kind, sp<InertBinder>::make(), nullptr});
        } else {
            const int fd = fcntl(devNull(), F_DUPFD_CLOEXEC, 0);
            FUZZ_CHECK(fd >= 0);
            objects.push_back({kind, nullptr, std::make_shared<const ParcelFd>(fd)});
        }
    }
    return objects;
}

}  // namespace quorlin::fuzz
