// The one mapping from a system call's errno to a status.
#pragma once

#include "quorlin/status.h"

namespace quorlin::ipc {

// WOULD_BLOCK for a call that would wait; DEAD_OBJECT for a peer that is
// gone or was never there; PERMISSION_DENIED; LIMIT_EXCEEDED when this
// process, its user or the system is out of descriptors or buffers;
// NO_MEMORY; TIMED_OUT; BAD_VALUE for arguments the kernel refused;
// UNKNOWN_ERROR for anything else.
status_t statusFromErrno(int error);

// statusFromErrno of errno, for the line right after a failed call.
status_t lastErrorStatus();

}  // namespace quorlin::ipc
