// call SERVICE CODE [ARGUMENT ...]: one transaction, and its reply.
#pragma once

#include "entry.h"

namespace quorlin::tool {

// Called with the cursor on the command word.
void runCall(Invocation& run);

}  // namespace quorlin::tool
