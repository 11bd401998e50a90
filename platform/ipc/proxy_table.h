// One reference per object in this process. A connection whose other end
// is named after an object (home_names.h) becomes the reference already
// held for that object, when there is one and the name can be trusted, so
// that two references to one object compare equal however they arrived,
// and calls on them keep one order. A name that cannot be trusted (a third
// process made the connection, passing a reference on) is kept apart,
// under that process: what it passes on twice is one reference. Once the
// object's home introduces itself on such a connection (kIntroduce, under
// its pid from the kernel), the name is proven, and the reference is the
// object's own.
#pragma once

#include <memory>

#include "frame.h"
#include "home_names.h"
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

// Called by the reader of `channel`, a connection whose far end `claimer`
// named `home` (0: the name was trusted, or its maker unknown), once the
// home proved the name: the reference kept for it under the claim becomes
// the object's own, unless a usable one is kept for the object already.
void referenceIntroduced(const CallChannel& channel, const HomeName& home, pid_t claimer);

// Called by a reference as it ends.
void forgetReference(RemoteBinder* reference);

}  // namespace quorlin::ipc
