// The one place that keeps the promise of a failed transaction's reply.
#include "quorlin/binder.h"

namespace quorlin {

status_t IBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags) {
    const status_t status = transact(code, data, reply, flags);
    if (status != OK) {
        reply->setError(status);
    }
    return status;
}

}  // namespace quorlin
