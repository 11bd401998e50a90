// Every bound the platform puts on what one peer can make another hold.
// docs/limits.md says what a peer gets when it reaches each one.
#pragma once

#include <cstddef>

#include "quorlin/parcel.h"

namespace quorlin::ipc {

// A service name: 1 to this many UTF-16 code units, no control characters.
constexpr size_t kMaxNameLength = 255;
// The largest request a peer may send the manager. A name of the longest
// length takes 520 bytes, so this leaves room and nothing more.
constexpr size_t kMaxManagerRequest = 4096;
// The largest reply the manager sends: a page of the name list.
constexpr size_t kMaxListPage = 64 * 1024;
constexpr size_t kMaxManagerReply = kMaxListPage + 1024;
// Names one batch lookup may ask for; the request must also fit in
// kMaxManagerRequest.
constexpr size_t kMaxBatchLookups = 32;
// Names one connection to the manager may hold.
constexpr size_t kMaxNamesPerConnection = 1024;
// Connections the manager holds at once.
constexpr size_t kMaxManagerConnections = 8192;
// Connections handed to a service that it has not read yet; more lookups
// of that service fail with WOULD_BLOCK until it reads.
constexpr size_t kMaxPendingPasses = 64;
// Connections handed to a client that it has not read yet: its next lookup
// waits until it has read them. Every descriptor in flight counts against
// the manager's user in the kernel, so a client that never reads must not
// make it hold more than a few.
constexpr size_t kMaxUnreadPassesPerPeer = 8;
// How often the manager looks again at peers held for unread replies.
constexpr int kHeldPeerRecheckMs = 10;
// Replies queued for a peer that does not read them; past this the manager
// stops reading that peer's requests until it catches up.
constexpr size_t kMaxQueuedReplyBytes = 64 * 1024;
// How long a caller waits for the answer to the interface query, which the
// service library gives without running a handler; then TIMED_OUT, and the
// connection is closed. Other calls wait as long as their handler takes.
constexpr int kInterfaceQueryTimeoutMs = 5000;
// Client connections one service process holds; more are closed at once.
constexpr size_t kMaxServiceConnections = 4096;
// Of those, what the callers of one user may hold (root's and the service's
// own user's are not limited): one user cannot deny a service to others.
constexpr size_t kMaxServiceConnectionsPerUser = 256;
// Descriptors that the connections of one user may make a process hold
// before their frames are whole (root's and the process's own user's are
// not limited): a frame that claims a large body and never sends it keeps
// its descriptors, and no user may fill the table that way.
constexpr size_t kMaxHeldDescriptorsPerUser = 64;
// Bytes that the connections of one user may make a service buffer for
// frames not yet whole (the same users exempt): 256 connections that each
// stop one byte short of a 1 MiB call hold this much, not 256 MiB.
constexpr size_t kMaxBufferedBytesPerUser = 48 * 1024 * 1024;
// Objects a process hands to the peers of one user by number, on the
// connections its replies travel on (the same users exempt): each costs
// the process a table entry while they hold it, and no descriptor on
// either side. Past this, the next ones travel as connections, under the
// connection quota.
constexpr size_t kMaxHandedObjectsPerUser = 65536;
// Releases of numbered objects a process keeps for a connection whose far
// end does not read them: past this it ends the connection, which lets go
// of every object held over it at once.
constexpr size_t kMaxUnsentReleases = 65536;
// Descriptors a service keeps free below its descriptor limit: a caller's
// connection that would take one of them is closed at once. A connection
// passed when no descriptor is free at all would be cut from its frame,
// and the service would lose its manager and every name with it.
constexpr size_t kReservedServiceDescriptors = 32;
// Calls read from one connection that wait for a handler: past this the
// connection is not read until one starts, so a caller that sends without
// end fills its own socket and waits. Running calls do not count, nor
// calls nested in a chain that a thread here waits in, which need none.
constexpr size_t kMaxCallsPerConnection = 256;
// Two-way calls a sender keeps in flight on one connection before a thread
// in no chain waits for room to start one (with a bound: TIMED_OUT, nothing
// sent). Calls in a chain never wait, for one may be what the handlers
// that the far end's waiting calls need wait for; the half left over is
// theirs. Only a sender with more handlers than that calling out on one
// connection at once could still reach the far end's bound.
constexpr size_t kMaxCallsStartingChainsPerConnection = kMaxCallsPerConnection / 2;
// One-way calls to one object that one sender may have sent and not yet
// seen run (kOneWayRun): they run one at a time per object, in order, and
// a sender at the bound waits for room (or, with a bound, gives
// TIMED_OUT) while its calls to other objects go on. A sender that sends
// past it breaks the protocol, and loses the connection.
constexpr size_t kMaxQueuedOneWayCalls = 64;
// One-way calls read from one connection and not yet run, whatever objects
// they are for: past this the connection is not read until one has run.
// Only a sender that fills the queues of several objects at once meets it.
constexpr size_t kMaxQueuedOneWayCallsPerConnection = 4 * kMaxQueuedOneWayCalls;
// How long passing a reference on waits for room on the connection to the
// object's process: a process that does not read cannot hold the sender.
constexpr int kAttachWaitMs = 100;

}  // namespace quorlin::ipc
