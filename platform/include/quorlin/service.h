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
//
// Threads. The first host's connect() starts the process's one loop
// thread, which talks to the manager for every host of the process.
// Callers are served by the process's one pool, which also serves the
// objects the process hands out and tells of deaths: it starts at the
// first need, and grows on demand up to setMaxThreads() (8 by default)
// handlers for each host (and 8 for the process's other objects, once it
// has some) and one more thread, which waits for what callers send and
// reads it. Calls run side by side, from one
// caller or many, on one reference or many, up to that bound; a handler
// may be called on several threads at once and must guard what it
// shares. Calls that wait for a handler are taken in turn by user, so
// one user's many callers cannot keep another's waiting for more than
// one handler. One-way calls on one connection run one at a time, in the
// order sent; a two-way call sent after some runs after them. The
// interface query is answered by the thread that reads it, even when
// every handler is busy, or by the thread that talks to the manager when
// it is already there as the connection arrives. A handler may call other
// services, or its own. A call nested in the handler's own chain (a
// callback that calls back into this process, at any depth) runs on the
// thread that waits for it, so a chain needs no other thread and cannot
// starve the pool. A handler that throws is answered with
// FAILED_TRANSACTION and logged on stderr; the process and its other
// callers go on. So does every library thread through what it meets: a
// throw is logged in one line and the thread goes on, and a thread the
// system refuses to start leaves the work to the threads there are, or
// fails by name (LIMIT_EXCEEDED) where there are none. The threads are
// named as ps -L shows them: quorlin-host (the loop) and
// quorlin-pool (callers and death notices). onInterfaceQuery must not
// block: it holds up every caller still to come when it runs on the
// thread that talks to the manager.
//
// Objects that travel. Any local object (a Service) written into a parcel
// with writeStrongBinder may be sent in a call or a reply: the receiver
// reads a reference that reaches the object in this process, its calls
// served like any caller's, with the sending process as the caller. It
// travels by number over a connection the two processes have already (the
// one a reply goes back on, or the one a caller brings for the objects of
// its calls), so holding any number of them costs the receiver no
// descriptor each. A reference received and passed on to a third process
// goes as a new connection that the passer makes and attaches to the
// object's own process (never waiting on it), so the next holder calls it
// directly. Every reference a process holds to one object is one
// sp<IBinder>, however it arrived, when the object's process is known
// for sure (it made the connection, or the manager did), and the
// references one third process passes on are one as well. A reference
// that comes back reads as the local object itself. The object is held
// while any other process holds a reference to it, one in flight included,
// and dropped once every holder has dropped it or died. linkToDeath on a
// received reference calls binderDied once when the object's process dies
// or closes it. writeFileDescriptor/readFileDescriptor pass open files.
//
// Threads for objects. A process needs no call to serve the objects it
// hands out: the first object that leaves the process, like the first
// linkToDeath or the first host, starts the process's pool (one thread,
// grown as handlers run), which lives as long as the process. The objects
// a host's handlers hand out in replies are served under that host's
// handler bound and end with it; the others, and death notices, under a
// bound of 8 of their own. A process that only makes calls starts no
// thread. A death recipient runs as a handler does, and one that throws
// is logged while the others are still told.
//
// The manager. When the manager's connection closes (a restart), the host
// goes on serving its callers, connects again with a growing pause (up to
// half a second), never waiting in a connect on a manager that does not
// accept, and registers every name again. A name the new manager refuses
// (another service took it meanwhile, or the manager keeps it for root until
// root's service is back) is asked for again with the same growing pause
// until the manager grants it or stop() is called; it is logged once on
// stderr. serve() returns only once stop() is called.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorlin/binder.h"
#include "quorlin/parcel.h"
#include "quorlin/ref_base.h"
#include "quorlin/status.h"
#include "quorlin/string16.h"

namespace quorlin {

// The process that sent a transaction, as the kernel saw it when the
// transaction was written: a connection handed to another process reports
// that process.
struct CallerIdentity {
    uid_t uid = 0;
    pid_t pid = 0;
};

// A local object. It is an IBinder: a transaction sent to it in its own
// process runs its handler directly, with this process as the caller.
class Service : public IBinder {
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
    // The interface in the definition language's normal form, the answer to
    // DESCRIBE_CODE; empty (the default, for a service written by hand) when
    // the service does not describe itself.
    virtual std::string_view interfaceDescription() const { return {}; }

    // Runs one transaction as the library does for every caller: the
    // interface query and the description are answered here, anything else
    // by onTransaction.
    status_t handle(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                    const CallerIdentity& caller);

  protected:
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

  private:
    String16 mDescriptor;
};

// Handler threads a ServiceHost runs at most, unless told otherwise.
constexpr size_t kDefaultMaxServiceThreads = 8;

// One connection to the service manager, the services registered through
// it, and the threads that serve their callers.
class ServiceHost {
  public:
    ServiceHost();
    // Stops and ends every thread the host started, and closes every
    // connection it serves: callers and the holders of the objects its
    // handlers handed out see them closed (linkToDeath tells them). A call
    // that one of its handlers still waits on, bounded or not, ends with
    // DEAD_OBJECT, so that the end never waits on another process.
    ~ServiceHost();

    // How many handlers may run at once; before connect(). At least 1.
    void setMaxThreads(size_t threads);

    // Connects to the manager at $QUORLIN_SERVICE_MANAGER, else at the
    // default path, and starts the host's threads: OK, DEAD_OBJECT when
    // nothing answers there, PERMISSION_DENIED when what answers is not
    // run by root, this user or $QUORLIN_SERVICE_MANAGER_UID,
    // LIMIT_EXCEEDED when the system starts no more threads.
    status_t connect();
    status_t connect(const std::string& socketPath);

    // Registers `service` under `name`: OK, BAD_VALUE for a name that is
    // empty, too long or holds a control character, ALREADY_EXISTS,
    // PERMISSION_DENIED, LIMIT_EXCEEDED, DEAD_OBJECT.
    status_t addService(const String16& name, const sp<Service>& service);

    // Tells a supervisor that waits for it ($NOTIFY_SOCKET) that the host
    // is ready, then serves until stop() is called: OK.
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
