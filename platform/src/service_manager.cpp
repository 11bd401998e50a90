// A listing made one name after another, for any implementation.
#include "quorlin/service_manager.h"

namespace quorlin {

String16 askInterfaceName(const sp<IBinder>& service, std::chrono::milliseconds timeout) {
    if (service == nullptr) {
        return String16();
    }
    Parcel data;
    Parcel reply;
    if (service->sendTransaction(INTERFACE_QUERY_CODE, data, &reply, 0, timeout) != OK) {
        return String16();
    }
    return reply.readString16();
}

status_t ServiceManager::listInterfaces(std::vector<ServiceListing>* listing,
                                        std::chrono::milliseconds queryTimeout) {
    Vector<String16> names;
    if (const status_t status = listServices(&names); status != OK) {
        return status;
    }
    std::vector<ServiceListing> lines(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        lines[i].name = names[i];
        sp<IBinder> service;
        lines[i].lookup = lookupService(names[i], &service);
        lines[i].interface = askInterfaceName(service, queryTimeout);
    }
    *listing = std::move(lines);
    return OK;
}

}  // namespace quorlin
