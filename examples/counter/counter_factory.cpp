// counter-factory: a service whose code 1 answers a new counter object.
// On a counter, code 1 adds one and code 2 answers the count.
#include <quorlin/service.h>

#include <atomic>

using namespace quorlin;

class Counter : public Service {
  public:
    Counter() : Service(String16("example.ICounter")) {}

    status_t onTransaction(uint32_t code, const Parcel& /*data*/, Parcel* reply, uint32_t /*flags*/,
                           const CallerIdentity& /*caller*/) override {
        if (code == 1) {
            ++mCount;
            return OK;
        }
        if (code == 2) {
            reply->writeInt32(mCount.load());
            return OK;
        }
        return BAD_VALUE;
    }

  private:
    std::atomic<int32_t> mCount{0};
};

class CounterFactory : public Service {
  public:
    CounterFactory() : Service(String16("example.ICounterFactory")) {}

    status_t onTransaction(uint32_t code, const Parcel& /*data*/, Parcel* reply, uint32_t /*flags*/,
                           const CallerIdentity& /*caller*/) override {
        if (code != 1) {
            return BAD_VALUE;
        }
        // The counter lives as long as some process holds it.
        return reply->writeStrongBinder(sp<Counter>::make());
    }
};

int main() {
    ServiceHost host;
    if (host.connect() != OK ||
        host.addService(String16("counter-factory"), sp<CounterFactory>::make()) != OK) {
        return 1;
    }
    return host.serve() == OK ? 0 : 1;
}
