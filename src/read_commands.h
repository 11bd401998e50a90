// The read-only commands: check SERVICE and list.
#pragma once

#include "entry.h"

namespace quorlin::tool {

// Called with the cursor on the command word.
void runCheck(Invocation& run);
void runList(Invocation& run);

}  // namespace quorlin::tool
