// Writing a service: an object with an interface descriptor and a
// transaction handler, registered under a name, then served.
//
//   class Hello : public quorlin::Service {
//   public:
//       Hello() : Service(quorlin::String16("example.IHello")) {}
//       quorlin::status_t onTransaction(uint32_t code, const quorlin::Parcel& data,
//                                       quorlin::Parcel* reply, uint32_t flags,
//                                       const quorlin::CallerIdentity& caller) override {
//           reply->writeString16(quorlin::String16("hello"));
//           return quorlin::OK;
//       }
//   };
//
//   quorlin::ServiceHost host;
//   if (host.connect() != quorlin::OK ||
//       host.addService(quorlin::String16("hello"), quorlin::sp<Hello>::make()) != quorlin::OK)
//       return 1;
//   return host.serve() == quorlin::OK ? 0 : 1;
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quorlin/binder.h"
#include "quorlin/parcel.h"
#include "quorlin/ref_base.h"
#include "quorlin/status.h"
#include "quorlin/string16.h"

namespace quorlin {

// Who opened the connection a transaction arrived on, as the service
// manager saw it when the caller looked the service up.
struct CallerIdentity {
    uid_t uid = 0;
    pid_t pid = 0;
};

class Service : public virtual RefBase {
  public:
    explicit Service(String16 descriptor) : mDescriptor(std::move(descriptor)) {}

    const String16& descriptor() const { return mDescriptor; }

    // Handles one transaction. A status other than OK goes back to the
    // caller instead of the reply.
    virtual status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                   const CallerIdentity& caller) = 0;
    // Answers the interface query (INTERFACE_QUERY_CODE); by default with
    // the descriptor as the reply's one string.
    virtual status_t onInterfaceQuery(Parcel* reply, const CallerIdentity& caller);

  private:
    String16 mDescriptor;
};

// One connection to the service manager, the services registered through
// it, and the loop that serves their callers. Single-threaded: handlers run
// one at a time on the thread that calls serve().
class ServiceHost {
  public:
    ServiceHost();
    ~ServiceHost();

    // Connects to the manager at $QUORLIN_SERVICE_MANAGER, else at the
    // default path: OK, DEAD_OBJECT when nothing answers there.
    status_t connect();
    status_t connect(const std::string& socketPath);

    // Registers `service` under `name`: OK, BAD_VALUE for a name that is
    // empty, too long or holds a control character, ALREADY_EXISTS,
    // PERMISSION_DENIED, LIMIT_EXCEEDED, DEAD_OBJECT.
    status_t addService(const String16& name, const sp<Service>& service);

    // Serves until the connection to the manager closes (DEAD_OBJECT, or
    // BAD_MESSAGE when it breaks the protocol) or stop() is called (OK).
    status_t serve();
    // Ends serve() from any thread, or from a handler.
    void stop();

  private:
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    class Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace quorlin
