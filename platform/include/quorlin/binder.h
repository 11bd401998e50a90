// IBinder: a reference to an object in some process that takes transactions.
#pragma once

#include <chrono>
#include <cstdint>

#include "quorlin/parcel.h"
#include "quorlin/ref_base.h"
#include "quorlin/status.h"

namespace quorlin {

// Asks an object for the name of the interface it implements: '_','N','T','F'
// packed with the first character in the most significant byte. The data
// parcel is empty; the reply holds one string16.
constexpr uint32_t INTERFACE_QUERY_CODE = 0x5F4E5446;

// Asks an object to describe its interface: '_','D','S','C' packed as
// above. The data parcel is empty; the reply holds one s8, the interface
// written in the definition language's normal form. The library answers
// it for a service generated from a definition, and answers
// UNKNOWN_TRANSACTION for one written by hand; a handler never sees it.
constexpr uint32_t DESCRIBE_CODE = 0x5F445343;

// A call that does not wait for its reply: sendTransaction returns OK once
// it is sent, the reply stays empty, and the handler's reply is never
// sent. One-way calls from one thread to one object run in the order sent,
// one at a time, however many references to it the sender holds, and a
// two-way call sent after them runs after them. None is ever dropped: each
// object has a bounded one-way queue (kMaxQueuedOneWayCalls per sending
// process), and when it is full the sender's sendTransaction waits for
// room; with a bound it gives TIMED_OUT having sent nothing. Only that
// object's senders wait, and the one-way senders of a connection that has
// one short of kMaxQueuedOneWayCallsPerConnection in flight to its objects
// together (for beyond that the far end would stop reading it): other
// objects' one-way calls on other connections, two-way calls and replies
// in either direction keep moving.
constexpr uint32_t FLAG_ONEWAY = 0x01;

// A transaction's wait without a bound.
constexpr std::chrono::milliseconds kNoTimeout{-1};

class IBinder;

// Told once, on a library thread, that the object behind a remote
// reference is gone: its process died or closed the connection.
struct DeathRecipient : public virtual RefBase {
    virtual void binderDied(const sp<IBinder>& who) = 0;
};

class IBinder : public virtual RefBase {
  public:
    // Sends one transaction and waits for its reply. On success `reply`
    // holds the object's answer. On failure the status is not OK and `reply`
    // records it (reply->errorCheck() is that status), whatever the
    // implementation left there.
    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);
    // The same, waiting at most `timeout` (kNoTimeout: as long as it takes).
    // Past it the call gives TIMED_OUT; the reference stays usable, and the
    // reply that comes late is dropped, never taken for a later call's.
    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                             std::chrono::milliseconds timeout);

    // On a remote reference: OK, DEAD_OBJECT when its object is already
    // gone, LIMIT_EXCEEDED when the pool that tells could not start (the
    // next link tries again). A recipient linked twice is told twice. Links last as long as
    // the reference: dropping its last sp ends them untold. A local object answers
    // INVALID_OPERATION.
    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient);
    // OK, NAME_NOT_FOUND for a recipient that is not linked (or was told
    // already), INVALID_OPERATION on a local object.
    virtual status_t unlinkToDeath(const sp<DeathRecipient>& recipient);

  protected:
    // What an implementation provides; sendTransaction wraps it.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) = 0;
    // Implementations that can bound their wait override this; by default
    // the call waits as transact() does.
    virtual status_t transactWithin(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags, std::chrono::milliseconds timeout);
};

}  // namespace quorlin
