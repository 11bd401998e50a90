// The in-memory platform that unit tests link instead of the socket one.
#include "in_memory_platform.h"

namespace quorlin {

namespace {

// The manager is a function-local static, so it is built on first use whatever order static
// objects are made in. It stays empty until installServiceManager sets it.
sp<ServiceManager>& installedManager() {
    static sp<ServiceManager> manager;
    return manager;
}

}  // namespace

// Returns whatever was installed last, or an empty pointer when nothing was, so tests can cover
// code that finds no manager.
sp<ServiceManager> defaultServiceManager() {
    return installedManager();
}

namespace testing {

void installServiceManager(const sp<ServiceManager>& manager) {
    installedManager() = manager;
}

// Leaves out the interface queries and keeps the remaining calls in the order they were made.
std::vector<RecordedTransaction> FakeBinder::calls() const {
    std::vector<RecordedTransaction> result;
    for (const RecordedTransaction& transaction : transactions) {
        if (transaction.code != INTERFACE_QUERY_CODE) {
            result.push_back(transaction);
        }
    }
    return result;
}

// Each transaction is recorded before it is answered, failing ones included. On success a call
// echoes back: code 3 with data holding 7 replies int32 3, then 7.
status_t FakeBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    transactions.push_back({code, data, flags});
    if (code == INTERFACE_QUERY_CODE) {
        if (queryStatus == OK && queryReplyHasString) {
            reply->writeString16(interfaceName);
        }
        return queryStatus;
    }
    if (callStatus == OK) {
        reply->writeInt32(static_cast<int32_t>(code));
        reply->appendFrom(data);
    }
    return callStatus;
}

void FakeServiceManager::add(const char* name, const sp<IBinder>& binder) {
    mServices[String16(name)] = binder;
}

void FakeServiceManager::addVanishing(const char* name) {
    // The null binder keeps the name in the map, so listServices still reports it while
    // lookupService answers NAME_NOT_FOUND.
    mServices[String16(name)] = nullptr;
}

sp<IBinder> FakeServiceManager::findService(const String16& name) {
    sp<IBinder> binder;
    lookupService(name, &binder);
    return binder;
}

Vector<String16> FakeServiceManager::serviceNames() {
    Vector<String16> names;
    listServices(&names);
    return names;
}

// The lookup is recorded even when it fails. lookupFailure wins over whatever the map holds.
status_t FakeServiceManager::lookupService(const String16& name, sp<IBinder>* binder) {
    lookups.push_back(name);
    if (lookupFailure != OK) {
        return lookupFailure;
    }
    const auto found = mServices.find(name);
    if (found == mServices.end() || found->second == nullptr) {
        return NAME_NOT_FOUND;
    }
    *binder = found->second;
    return OK;
}

// Names come out sorted, in std::map order. The caller's vector is replaced only on success.
status_t FakeServiceManager::listServices(Vector<String16>* names) {
    ++listings;
    if (listFailure != OK) {
        return listFailure;
    }
    Vector<String16> all;
    for (const auto& [name, binder] : mServices) {
        all.push_back(name);
    }
    *names = std::move(all);
    return OK;
}

}  // namespace testing
}  // namespace quorlin
