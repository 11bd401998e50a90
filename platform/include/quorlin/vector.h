// The platform's vector: a count and indexed access.
#pragma once

#include <vector>

namespace quorlin {

template <typename T>
using Vector = std::vector<T>;

}  // namespace quorlin
