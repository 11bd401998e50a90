// ServiceManager: the registry that maps service names to binder references.
#pragma once

#include "quorlin/binder.h"
#include "quorlin/ref_base.h"
#include "quorlin/string16.h"
#include "quorlin/vector.h"

namespace quorlin {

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
};

// The process's service manager, from whichever implementation is linked
// in; empty when there is none to reach.
sp<ServiceManager> defaultServiceManager();

}  // namespace quorlin
