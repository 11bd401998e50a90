// The IPC layer's name for the public UniqueFd.
#pragma once

// unistd.h stays: the IPC files that include this header close and read
// descriptors through it.
#include <unistd.h>

#include "quorlin/unique_fd.h"

namespace quorlin::ipc {

using UniqueFd = quorlin::UniqueFd;

}  // namespace quorlin::ipc
