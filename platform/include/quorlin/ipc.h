// The socket implementation's own entry points: a service manager reached
// by path, with statuses for what findService and serviceNames cannot say.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "quorlin/service_manager.h"

namespace quorlin {

// A process that waits for one reply at a time and has nothing else to do
// meanwhile (a one-shot command) may read for a reply without sleeping for
// up to `bound` before it sleeps: where an idle CPU takes long to wake, as
// on a virtual machine, that spares the wake of its own CPU for each
// answer, at the cost of up to `bound` of CPU time per reply: the bound is
// for the whole wait for one reply, however many pieces it arrives in. Off
// (zero) unless set; it applies to every wait for a reply in the process.
void setReplySpin(std::chrono::microseconds bound);

class SocketServiceManager : public ServiceManager {
  public:
    // Connects to the manager listening at `path`. DEAD_OBJECT when nothing
    // answers there, PERMISSION_DENIED when the socket may not be opened.
    static status_t connect(const std::string& path, sp<SocketServiceManager>* manager);
    // The same; PERMISSION_DENIED, with its uid in `impostor`, when what
    // answers at `path` is not run by root, this user or the user named by
    // $QUORLIN_SERVICE_MANAGER_UID.
    static status_t connect(const std::string& path, sp<SocketServiceManager>* manager,
                            uid_t* impostor);
    ~SocketServiceManager() override;

    sp<IBinder> findService(const String16& name) override;
    Vector<String16> serviceNames() override;

    // NAME_NOT_FOUND when no such name is registered; WOULD_BLOCK when its
    // service has too many connections waiting to be taken; DEAD_OBJECT
    // when the manager is gone.
    status_t lookupService(const String16& name, sp<IBinder>* binder) override;
    // Every name, sorted by UTF-16 code units.
    status_t listServices(Vector<String16>* names) override;
    // Looks the names up in batches on a connection of the listing's own
    // and asks every service at once: the listing's own connections, one
    // per batch and service, carry all of that batch's names the service
    // serves, and a bounded window of them is in flight. A service that
    // does not answer costs the listing one query bound, not one per such
    // service.
    status_t listInterfaces(std::vector<ServiceListing>* listing,
                            std::chrono::milliseconds queryTimeout) override;
    // False once the connection to the manager has failed.
    bool connected() const;

  private:
    class Connection;
    explicit SocketServiceManager(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> mConnection;
    std::string mPath;
};

}  // namespace quorlin
