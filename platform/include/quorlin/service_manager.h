// ServiceManager: the registry that maps service names to binder references.
#pragma once

#include <chrono>
#include <vector>

#include "quorlin/binder.h"
#include "quorlin/ref_base.h"
#include "quorlin/string16.h"
#include "quorlin/vector.h"

namespace quorlin {

// One line of a listing: a registered name, how its lookup went, and the
// interface its service reported.
struct ServiceListing {
    String16 name;
    // NAME_NOT_FOUND for a name gone since the list was made; another
    // status when the manager failed to answer the lookup.
    status_t lookup = OK;
    // Empty when the lookup failed or the service did not answer the
    // interface query.
    String16 interface;
};

class ServiceManager : public virtual RefBase {
  public:
    // A reference to the service registered under `name`, or an empty one.
    virtual sp<IBinder> findService(const String16& name) = 0;
    // Every registered name, in the manager's order.
    virtual Vector<String16> serviceNames() = 0;

    // The same with the status: OK; NAME_NOT_FOUND when no service of that name is registered;
    // any other status when the manager could not answer (DEAD_OBJECT, TIMED_OUT, BAD_MESSAGE,
    // ...).
    virtual status_t lookupService(const String16& name, sp<IBinder>* binder) = 0;
    // Every registered name, in the manager's order; a status other than OK when the manager could
    // not answer.
    virtual status_t listServices(Vector<String16>* names) = 0;

    // Every registered name with its lookup and its service's interface,
    // in the manager's order; a status other than OK when the names could
    // not be listed. Each interface query waits at most `queryTimeout`
    // (kNoTimeout: the implementation's own bound). This one looks up and
    // asks one name after another; an implementation may overlap them.
    virtual status_t listInterfaces(std::vector<ServiceListing>* listing,
                                    std::chrono::milliseconds queryTimeout);

  protected:
    // The lines of a listing with their names filled in, from listServices.
    status_t listedNames(std::vector<ServiceListing>* lines);
};

// The interface name `service` reports: the first string of its reply to
// the interface query; empty for an empty reference, a failed query or a
// reply without a string.
String16 askInterfaceName(const sp<IBinder>& service, std::chrono::milliseconds timeout);

// The process's service manager, from whichever implementation is linked
// in; empty when there is none to reach.
sp<ServiceManager> defaultServiceManager();

}  // namespace quorlin
