// IBinder: a reference to an object in some process that takes transactions.
#pragma once

#include <cstdint>

#include "quorlin/parcel.h"
#include "quorlin/ref_base.h"
#include "quorlin/status.h"

namespace quorlin {

// Asks an object for the name of the interface it implements: '_','N','T','F'
// packed with the first character in the most significant byte. The data
// parcel is empty; the reply holds one string16.
constexpr uint32_t INTERFACE_QUERY_CODE = 0x5F4E5446;

class IBinder : public virtual RefBase {
  public:
    // Sends one transaction and waits for its reply. On success `reply`
    // holds the object's answer. On failure the status is not OK and `reply`
    // records it (reply->errorCheck() is that status), whatever the
    // implementation left there.
    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

  protected:
    // What an implementation provides; sendTransaction wraps it.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) = 0;
};

}  // namespace quorlin
