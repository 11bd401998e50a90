// Turning a parcel's objects into descriptors to send, and received
// descriptors back into objects.
#include "parcel_objects.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <memory>

#include "connection.h"
#include "errors.h"
#include "object_server.h"
#include "protocol.h"
#include "proxy_table.h"
#include "remote_binder.h"

namespace quorlin::ipc {

namespace {

// `server` is the process's own unless the caller named one, and is made
// only for a local object: a process that only makes calls (the tool)
// never opens its epoll set and events.
status_t binderToWire(const sp<IBinder>& binder, ObjectServer*& server, uid_t peerUid, UniqueFd* fd,
                      const ServedConnection* repliedOn,
                      std::vector<std::shared_ptr<ServedConnection>>* exported) {
    // A reference from another process is cloned by its own RemoteBinder for `peerUid`, so no
    // server is needed and nothing is added to `exported`.
    if (auto* remote = dynamic_cast<RemoteBinder*>(binder.get())) {
        return remote->clone(peerUid, fd);
    }
    // `server` is a reference the caller keeps across a parcel's objects, so the process's server
    // is looked up at most once, and only when a local object is met.
    if (server == nullptr) {
        server = &processObjectServer();
    }
    std::shared_ptr<ServedConnection> served;
    const status_t status = server->exportObject(binder, peerUid, fd, repliedOn, &served);
    // Only a successful export is recorded, so withdrawAll() in objectsToWire never meets a
    // connection that was not made.
    if (status == OK) {
        exported->push_back(std::move(served));
    }
    return status;
}

// A file descriptor is wrapped as it came; any other kind must be a Unix stream socket, which
// binderForConnection turns into a binder, with the kernel as the name's witness.
status_t objectOf(ParcelObject::Kind kind, UniqueFd fd, ParcelObject* object) {
    if (kind == ParcelObject::Kind::kFileDescriptor) {
        *object = {kind, nullptr, std::make_shared<const ParcelFd>(fd.release())};
        return OK;
    }
    if (!isUnixStreamSocket(fd.get())) {
        return BAD_MESSAGE;
    }
    *object = {kind, binderForConnection(std::move(fd), NameWitness::kKernel), nullptr};
    return OK;
}

}  // namespace

// Only binders that are not RemoteBinder count; descriptors and references from elsewhere never
// make this true.
bool hasLocalObject(const Parcel& parcel) {
    for (const ParcelObject& object : parcel.objects()) {
        if (object.kind == ParcelObject::Kind::kBinder &&
            dynamic_cast<RemoteBinder*>(object.binder.get()) == nullptr) {
            return true;
        }
    }
    return false;
}

status_t objectsToWire(const Parcel& parcel, ObjectServer* exporter, uid_t peerUid,
                       std::vector<UniqueFd>* fds) {
    // With no handOut, every object leaves as a descriptor, and no `handed` list or `repliedOn` is
    // used.
    return objectsToWire(parcel, exporter, peerUid, nullptr, fds, nullptr);
}

status_t objectsToWire(const Parcel& parcel, ObjectServer* exporter, uid_t peerUid,
                       const HandOut& handOut, std::vector<UniqueFd>* fds,
                       std::vector<HandedObject>* handed, const ServedConnection* repliedOn) {
    std::vector<UniqueFd> made;
    made.reserve(parcel.objects().size());
    ObjectServer* server = exporter;
    // What was made for the parcel goes with it, charges and all, when the
    // parcel cannot go.
    std::vector<std::shared_ptr<ServedConnection>> exported;
    // Withdraws every connection exported so far for this parcel; `server` is set whenever
    // `exported` has entries, since binderToWire sets it before exporting.
    const auto withdrawAll = [&] {
        for (const auto& connection : exported) {
            server->withdraw(connection);
        }
    };
    for (size_t i = 0; i < parcel.objects().size(); ++i) {
        const ParcelObject& object = parcel.objects()[i];
        HandedObject record{};
        // A local binder that handOut accepts travels as a record on the reply connection and gets
        // no descriptor; e.g. objects [local A, fd, local B] with only A handed give one record
        // with index 0 and two descriptors, for entries 1 and 2.
        if (object.kind == ParcelObject::Kind::kBinder && handOut &&
            dynamic_cast<RemoteBinder*>(object.binder.get()) == nullptr &&
            handOut(object.binder, &record)) {
            record.index = static_cast<uint32_t>(i);
            handed->push_back(record);
            continue;
        }
        UniqueFd fd;
        if (object.kind == ParcelObject::Kind::kBinder) {
            if (const status_t status =
                    binderToWire(object.binder, server, peerUid, &fd, repliedOn, &exported);
                status != OK) {
                withdrawAll();
                return status;
            }
        } else {
            // A close-on-exec duplicate is sent, so the parcel keeps its own descriptor open.
            fd.reset(fcntl(object.fd->get(), F_DUPFD_CLOEXEC, 0));
            if (!fd.valid()) {
                const status_t status = lastErrorStatus();
                withdrawAll();
                return status;
            }
        }
        // `*fds` is written only after every object succeeded, so on failure the caller's vector
        // is left as it was.
        made.push_back(std::move(fd));
    }
    *fds = std::move(made);
    return OK;
}

status_t takeParcelWithHanded(FrameReceiver& receiver, Frame& frame, const HandedRecords& handed,
                              const HandedBinder& binderOf, Parcel* parcel) {
    const size_t prefix = handed.parcelOffset;
    // The descriptors leave the frame first, so that every early return below closes them as `fds`
    // goes out of scope.
    std::vector<UniqueFd> fds = std::move(frame.fds);
    frame.fds.clear();
    std::vector<ParcelObject::Kind> kinds;
    // Each object of the parcel needs exactly one descriptor or one record; e.g. 3 kinds with 1
    // record need 2 descriptors.
    if (frame.size < prefix || frame.descriptorsLost ||
        Parcel::objectKindsOf(frame.payload + prefix, frame.size - prefix, &kinds) != OK ||
        kinds.size() != fds.size() + handed.count) {
        return BAD_MESSAGE;
    }
    // By the check above, no objects means no records and no descriptors, so the parcel can be
    // built without copying the frame's payload.
    if (kinds.empty()) {
        return takeParcel(receiver, frame, prefix, parcel);  // the frame's buffer, uncopied
    }
    std::vector<HandedObject> records(handed.count);
    for (size_t i = 0; i < handed.count; ++i) {
        records[i] = handed.at(i);
        const HandedObject& record = records[i];
        // Records must have a zero `zero` field, a nonzero object, and name binder entries in
        // strictly rising index order; that order lets the loop below merge records and
        // descriptors in one pass.
        if (record.zero != 0 || record.object == 0 || record.index >= kinds.size() ||
            kinds[record.index] != ParcelObject::Kind::kBinder ||
            (i > 0 && record.index <= records[i - 1].index)) {
            return BAD_MESSAGE;
        }
    }
    std::vector<ParcelObject> objects(kinds.size());
    size_t nextRecord = 0;
    size_t nextFd = 0;
    for (size_t i = 0; i < kinds.size(); ++i) {
        // The entry named by the next record takes a handed binder; every other entry takes the
        // next descriptor, and the size check ensures there are enough of them.
        if (nextRecord < records.size() && records[nextRecord].index == i) {
            objects[i] = {kinds[i], binderOf(records[nextRecord++]), nullptr};
            // binderOf gave no object for the record, and the whole parcel is refused with
            // DEAD_OBJECT.
            if (objects[i].binder == nullptr) {
                return DEAD_OBJECT;
            }
            continue;
        }
        if (const status_t status = objectOf(kinds[i], std::move(fds[nextFd++]), &objects[i]);
            status != OK) {
            return status;
        }
    }
    return parcel->setData(frame.payload + prefix, frame.size - prefix, std::move(objects));
}

}  // namespace quorlin::ipc
