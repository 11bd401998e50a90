// Strong counting for RefBase objects.
#include "quorlin/ref_base.h"

#include <cassert>

namespace quorlin {

RefBase::~RefBase() {
    // Deleting an object that someone still references leaves that holder
    // with a dangling pointer; only the last decStrong may destroy it.
    assert(mStrong.load(std::memory_order_relaxed) == 0);
}

void RefBase::incStrong(const void* /*id*/) const {
    mStrong.fetch_add(1, std::memory_order_relaxed);
}

bool RefBase::tryIncStrong(const void* /*id*/) const {
    int32_t count = mStrong.load(std::memory_order_relaxed);
    while (count > 0) {
        if (mStrong.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void RefBase::decStrong(const void* /*id*/) const {
    const int32_t before = mStrong.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0);
    if (before == 1) {
        delete this;
    }
}

}  // namespace quorlin
