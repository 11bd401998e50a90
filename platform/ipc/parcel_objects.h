// A parcel's objects as they travel: one descriptor each, beside the bytes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

#include "frame.h"
#include "quorlin/parcel.h"
#include "unique_fd.h"

namespace quorlin::ipc {

class ObjectServer;
struct ServedConnection;

// One descriptor per object of `parcel`, in order: a local object leaves as
// a new connection served by `exporter` (null: the process's own server,
// made only then) and charged to `peerUid` (the user
// it goes to), a reference from elsewhere as a new connection made by its
// object's own process, a descriptor as a duplicate. Nothing is made on
// failure: the status of what could not be passed (DEAD_OBJECT for a
// reference whose object is gone, LIMIT_EXCEEDED past a bound).
status_t objectsToWire(const Parcel& parcel, ObjectServer* exporter, uid_t peerUid,
                       std::vector<UniqueFd>* fds);

// Whether `parcel` holds an object of this process.
bool hasLocalObject(const Parcel& parcel);

// Numbers a local object on the connection a reply goes out on: false
// when it must travel as a connection instead.
using HandOut = std::function<bool(const sp<IBinder>& local, HandedObject* record)>;

// As above, for a reply: the local objects that `handOut` numbers travel
// as `handed` records (their `index` set here), the rest as descriptors,
// served in the group of `repliedOn` when it is given (the connection the
// reply goes out on). On failure the caller takes back what `handed` holds.
status_t objectsToWire(const Parcel& parcel, ObjectServer* exporter, uid_t peerUid,
                       const HandOut& handOut, std::vector<UniqueFd>* fds,
                       std::vector<HandedObject>* handed,
                       const ServedConnection* repliedOn = nullptr);

// The binder a handed object stands for, on the connection it came by.
using HandedBinder = std::function<sp<IBinder>(const HandedObject& record)>;

// The parcel after `handed.parcelOffset` bytes of `frame`, the frame just
// taken from `receiver`, with its objects made again: those handed by
// number become `binderOf` them, the others come from the frame's
// descriptors in order (a connection to an object of this process reads
// back as that object, any other as a RemoteBinder). BAD_MESSAGE, a
// protocol breach, when the records and descriptors are not exactly one per
// object, a record does not name a reference entry of the parcel in rising
// order, or a descriptor where a reference is expected is not a stream
// socket; every descriptor is closed then.
status_t takeParcelWithHanded(FrameReceiver& receiver, Frame& frame, const HandedRecords& handed,
                              const HandedBinder& binderOf, Parcel* parcel);

}  // namespace quorlin::ipc
