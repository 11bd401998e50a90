// The one place that keeps the promise of a failed transaction's reply.
#include "quorlin/binder.h"

namespace quorlin {

status_t IBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags) {
    return sendTransaction(code, data, reply, flags, kNoTimeout);
}

status_t IBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                  std::chrono::milliseconds timeout) {
    const status_t status = timeout.count() < 0 ? transact(code, data, reply, flags)
                                                : transactWithin(code, data, reply, flags, timeout);
    if (status != OK) {
        reply->setError(status);
    }
    return status;
}

status_t IBinder::transactWithin(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 std::chrono::milliseconds /*timeout*/) {
    return transact(code, data, reply, flags);
}

status_t IBinder::linkToDeath(const sp<DeathRecipient>& /*recipient*/) {
    return INVALID_OPERATION;  // a local object dies with whoever calls it
}

status_t IBinder::unlinkToDeath(const sp<DeathRecipient>& /*recipient*/) {
    return INVALID_OPERATION;
}

}  // namespace quorlin
