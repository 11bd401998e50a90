// Death notices: the process's pool watches the connections of linked
// references and tells their recipients when the other end goes.
#pragma once

#include <cstdint>

#include "quorlin/binder.h"

namespace quorlin::ipc {

// Links `recipient` to the death of `binder`, whose connection is `socket`
// (watched on a duplicate, so a connection the binder closes meanwhile is
// still watched). The pool starts at the first link. OK, DEAD_OBJECT when
// the other end is already gone.
status_t linkDeath(IBinder* binder, int socket, const sp<DeathRecipient>& recipient);
// OK, NAME_NOT_FOUND when `recipient` is not linked to `binder`.
status_t unlinkDeath(IBinder* binder, const sp<DeathRecipient>& recipient);
// Drops every link of a binder being destroyed, and its watch.
void forgetDeaths(IBinder* binder);

}  // namespace quorlin::ipc
