// The echo service the benchmarks call: the code as an int32, then every
// entry it was sent, as quorlin-echo answers.
#pragma once

#include "quorlin/service.h"

namespace quorlin::bench {

class Echo : public Service {
  public:
    Echo() : Service(String16("bench.IEcho")) {}
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                           const CallerIdentity&) override {
        reply->writeInt32(static_cast<int32_t>(code));
        reply->appendFrom(data);
        return OK;
    }
};

}  // namespace quorlin::bench
