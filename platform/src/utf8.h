// UTF-8 checks the platform shares between its text types and parcels.
#pragma once

#include <string_view>

namespace quorlin::internal {

// True when `bytes` is well-formed UTF-8: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view bytes);

}  // namespace quorlin::internal
