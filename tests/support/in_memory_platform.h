// An in-memory platform for unit tests: a registry and binders that record
// every transaction and can be told how to misbehave.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "quorlin/binder.h"
#include "quorlin/parcel.h"
#include "quorlin/service_manager.h"

namespace quorlin::testing {

struct RecordedTransaction {
    uint32_t code = 0;
    Parcel data;
    uint32_t flags = 0;
};

class FakeBinder : public IBinder {
  public:
    explicit FakeBinder(const char* interface) : interfaceName(interface) {}

    // How the interface query is answered.
    String16 interfaceName;
    status_t queryStatus = OK;
    bool queryReplyHasString = true;

    // How any other transaction is answered: OK with the code as an int32
    // followed by the data parcel's entries, unless callStatus says otherwise.
    status_t callStatus = OK;

    std::vector<RecordedTransaction> transactions;
    // Transactions other than the interface query.
    std::vector<RecordedTransaction> calls() const;

  protected:
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
};

class FakeServiceManager : public ServiceManager {
  public:
    void add(const char* name, const sp<IBinder>& binder);
    // Listed by serviceNames, but gone by the time it is looked up.
    void addVanishing(const char* name);

    sp<IBinder> findService(const String16& name) override;
    Vector<String16> serviceNames() override;
    status_t lookupService(const String16& name, sp<IBinder>* binder) override;
    status_t listServices(Vector<String16>* names) override;

    // A manager that cannot answer: every lookup, or every listing, fails
    // with this status when it is not OK.
    status_t lookupFailure = OK;
    status_t listFailure = OK;

    std::vector<String16> lookups;
    int listings = 0;

  private:
    std::map<String16, sp<IBinder>> mServices;
};

// What defaultServiceManager() returns from now on; empty for "none".
void installServiceManager(const sp<ServiceManager>& manager);

}  // namespace quorlin::testing
