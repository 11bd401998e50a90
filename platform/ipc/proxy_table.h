// One reference per object in this process. A connection whose other end
// is named after an object (home_names.h) becomes the reference already
// held for that object, when there is one and the name can be trusted, so
// that two references to one object compare equal however they arrived,
// and calls on them keep one order. A name that cannot be trusted (a third
// process made the connection, passing a reference on) is kept apart,
// under that process: what it passes on twice is one reference.
#pragma once

#include <memory>

#include "frame.h"
#include "quorlin/binder.h"
#include "unique_fd.h"

namespace quorlin::ipc {

class CallChannel;
class RemoteBinder;

// Who made the connection, as far as its name is concerned.
enum class NameWitness {
    kKernel,   // only the name's own process could have: the kernel's peer pid must say so
    kManager,  // the service manager, which names connections only after their service
};

// The object `socket` leads to: a local one when it came home, the
// reference held for that object already when it is alive and the name
// trustworthy, else a new reference (kept for the next one when the name
// is). `socket` is closed when it is not used.
sp<IBinder> binderForConnection(UniqueFd socket, NameWitness witness);

// The object `record` names, handed out by number on `channel`'s
// connection: the reference held for it already (this receipt released at
// once unless it is that very reference's), the local object when it came
// home, else a new reference over `channel` (kept for the next one when
// the channel's far end is known).
sp<IBinder> binderForHandedObject(const std::shared_ptr<CallChannel>& channel,
                                  const HandedObject& record);

// Called by a reference as it ends.
void forgetReference(RemoteBinder* reference);

}  // namespace quorlin::ipc
