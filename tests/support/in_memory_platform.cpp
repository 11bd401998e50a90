// The in-memory platform that unit tests link instead of the socket one.
#include "in_memory_platform.h"

namespace quorlin {

namespace {

sp<ServiceManager>& installedManager() {
    static sp<ServiceManager> manager;
    return manager;
}

}  // namespace

sp<ServiceManager> defaultServiceManager() {
    return installedManager();
}

namespace testing {

void installServiceManager(const sp<ServiceManager>& manager) {
    installedManager() = manager;
}

std::vector<RecordedTransaction> FakeBinder::calls() const {
    std::vector<RecordedTransaction> result;
    for (const RecordedTransaction& transaction : transactions) {
        if (transaction.code != INTERFACE_QUERY_CODE) {
            result.push_back(transaction);
        }
    }
    return result;
}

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
    mServices[String16(name)] = nullptr;
}

sp<IBinder> FakeServiceManager::findService(const String16& name) {
    lookups.push_back(name);
    const auto found = mServices.find(name);
    return found != mServices.end() ? found->second : nullptr;
}

Vector<String16> FakeServiceManager::serviceNames() {
    ++listings;
    Vector<String16> names;
    for (const auto& [name, binder] : mServices) {
        names.push_back(name);
    }
    return names;
}

}  // namespace testing
}  // namespace quorlin
