// A set of names in two blocks of memory however many it holds: the units
// of every name one after another, and an index of them in name order.
//
// Root's names stay with the manager for its whole life (policy.h,
// name_store.h). Each one made as a tree node and a string of its own
// would be two small blocks set down wherever the allocator had room at
// the time, among the memory of the peers then connected: once those
// peers left, every page that held one of them stayed resident, and a
// burst of peers left the manager far above where it started. Two blocks
// that grow by doubling move as a whole instead, and hold only their own
// pages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::manager {

class NameSet {
  public:
    bool contains(std::u16string_view name) const;
    // False when the set holds `name` already.
    bool insert(std::u16string_view name);
    size_t size() const { return mIndex.size(); }

  private:
    struct Entry {
        size_t offset;  // of the name's first unit in mUnits
        size_t length;
    };
    std::u16string_view nameOf(const Entry& entry) const;
    // The first entry whose name is not less than `name`.
    std::vector<Entry>::const_iterator lowerBound(std::u16string_view name) const;

    std::u16string mUnits;
    std::vector<Entry> mIndex;  // in name order
};

}  // namespace quorlin::manager
