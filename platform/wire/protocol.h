// The messages between peers and the manager. Payloads are parcels, so the
// parcel's checked decoding guards them too:
//   Register, Lookup: string16 name          -> StatusReply / LookupReply
//   List: string16 after (empty: from the start) -> ListReply
//   StatusReply, LookupReply: int32 status (LookupReply carries the client's
//       end of a new connection when OK)
//   ListReply: int32 status, int32 more, then string16 names in code-unit order
//   Incoming: string16 name, int32 uid, int32 pid, with the service's end
//   LookupBatch: 1 to kMaxBatchLookups string16 names -> LookupBatchReply:
//       one int32 status per name, with the client's end of a new
//       connection for each OK, in order
//   IncomingBatch: int32 uid, int32 pid, then string16 names, with the
//       service's end of each name's connection, in order: the connections
//       one batch lookup made to one service, in one frame
//   LookupShared: 1 to kMaxBatchLookups string16 names -> LookupSharedReply:
//       per name an int32 status, and for each OK two int32s more: which of
//       the frame's descriptors leads to it (0 up) and its number on that
//       connection (1 up). One new connection per service (registering
//       connection) with a name found, in the order first met.
//   IncomingShared: int32 uid, int32 pid, then 1 to kMaxBatchLookups
//       string16 names, with the service's end of the one connection a
//       shared lookup made to it; the k-th name is the object numbered k
//       on it
#pragma once

#include <string_view>

#include "frame.h"
#include "quorlin/parcel.h"

namespace quorlin::ipc {

// 1 to kMaxNameLength code units, none of them a control character.
bool isValidServiceName(std::u16string_view name);

// The frame's payload as a parcel; BAD_MESSAGE when it is not one.
status_t payloadParcel(const Frame& frame, Parcel* parcel);

// The parcel that follows `prefix` bytes of the frame just taken from
// `receiver`, moved rather than copied when the frame is large.
status_t takeParcel(FrameReceiver& receiver, const Frame& frame, size_t prefix, Parcel* parcel);

}  // namespace quorlin::ipc
