// A parcel's objects as they travel: one descriptor each, beside the bytes.
#pragma once

#include <sys/types.h>

#include <vector>

#include "frame.h"
#include "quorlin/parcel.h"
#include "unique_fd.h"

namespace quorlin::ipc {

class ObjectServer;

// One descriptor per object of `parcel`, in order: a local object leaves as
// a new connection served by `exporter` (null: the process's own server,
// made only then) and charged to `peerUid` (the user
// it goes to), a reference from elsewhere as a new connection made by its
// object's own process, a descriptor as a duplicate. Nothing is made on
// failure: the status of what could not be passed (DEAD_OBJECT for a
// reference whose object is gone, LIMIT_EXCEEDED past a bound).
status_t objectsToWire(const Parcel& parcel, ObjectServer* exporter, uid_t peerUid,
                       std::vector<UniqueFd>* fds);

// The parcel after `prefix` bytes of `frame`, the frame just taken from
// `receiver`, with the frame's descriptors made its objects again: a
// connection to an object of this process reads back as that object, any
// other as a RemoteBinder. BAD_MESSAGE, a protocol breach, when the
// descriptors are not exactly one per object, or one where a reference is
// expected is not a stream socket; every descriptor is closed then.
status_t takeParcelWithObjects(FrameReceiver& receiver, Frame& frame, size_t prefix,
                               Parcel* parcel);

}  // namespace quorlin::ipc
