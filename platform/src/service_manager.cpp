// A listing made one name after another, for any implementation.
#include "quorlin/service_manager.h"

namespace quorlin {

// Returns an empty String16 when there is no service or when the transaction returns anything but
// OK; the reply is read only after a successful send, and the request parcel carries no arguments.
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

status_t ServiceManager::listedNames(std::vector<ServiceListing>* lines) {
    Vector<String16> names;
    if (const status_t status = listServices(&names); status != OK) {
        return status;
    }
    // assign resets every entry to a default ServiceListing, so nothing left over in *lines
    // survives; only the name of each entry is filled in here.
    lines->assign(names.size(), ServiceListing{});
    for (size_t i = 0; i < names.size(); ++i) {
        (*lines)[i].name = names[i];
    }
    return OK;
}

status_t ServiceManager::listInterfaces(std::vector<ServiceListing>* listing,
                                        std::chrono::milliseconds queryTimeout) {
    std::vector<ServiceListing> lines;
    if (const status_t status = listedNames(&lines); status != OK) {
        return status;
    }
    // A failed lookup is recorded in that line and the loop goes on, so one missing service never
    // fails the whole listing; *listing is replaced only after the loop, and an error from
    // listedNames leaves it untouched.
    for (ServiceListing& line : lines) {
        sp<IBinder> service;
        line.lookup = lookupService(line.name, &service);
        line.interface = askInterfaceName(service, queryTimeout);
    }
    *listing = std::move(lines);
    return OK;
}

}  // namespace quorlin
