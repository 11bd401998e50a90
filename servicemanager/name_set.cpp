// Names kept in two blocks.
#include "name_set.h"

#include <algorithm>

namespace quorlin::manager {

std::u16string_view NameSet::nameOf(const Entry& entry) const {
    // Views made here point into mUnits, so they may go stale once a later insert appends to it
    // and it reallocates.
    return std::u16string_view(mUnits).substr(entry.offset, entry.length);
}

std::vector<NameSet::Entry>::const_iterator NameSet::lowerBound(std::u16string_view name) const {
    return std::lower_bound(
        mIndex.begin(), mIndex.end(), name,
        [this](const Entry& entry, std::u16string_view wanted) { return nameOf(entry) < wanted; });
}

bool NameSet::contains(std::u16string_view name) const {
    const auto found = lowerBound(name);
    return found != mIndex.end() && nameOf(*found) == name;
}

bool NameSet::insert(std::u16string_view name) {
    const auto at = lowerBound(name);
    if (at != mIndex.end() && nameOf(*at) == name) {
        return false;
    }
    // Units always go at the end of mUnits. Only the entry lands at its sorted place, which keeps
    // mIndex ordered for the binary search in lowerBound.
    const Entry entry{mUnits.size(), name.size()};
    mIndex.insert(at, entry);
    mUnits.append(name);
    return true;
}

}  // namespace quorlin::manager
