// Readiness for a service supervisor: one "READY=1" datagram to the socket
// named by $NOTIFY_SOCKET, the convention init systems use.
#pragma once

#include "quorlin/status.h"

namespace quorlin::ipc {

// OK when told, or when nobody asked ($NOTIFY_SOCKET unset); the send's
// status otherwise.
status_t notifyReady();

}  // namespace quorlin::ipc
