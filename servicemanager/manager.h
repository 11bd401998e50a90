// The service manager: one non-blocking loop over every peer's connection,
// with what each user's peers make it hold charged to that user.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "connection.h"
#include "event_loop.h"
#include "log.h"
#include "name_store.h"
#include "policy.h"
#include "registry.h"
#include "unique_fd.h"
#include "user_accounts.h"

namespace quorlin::manager {

// What one user's peers may make the manager hold at once, unless the
// user is root or the manager's own.
constexpr ipc::Quotas kDefaultUserQuotas{
    .connections = 256,
    .descriptors = 64,
    .queuedBytes = 1024 * 1024,
    .names = 1024,
};

struct ManagerOptions {
    uid_t ownUid = 0;
    std::vector<uid_t> allowedUids;  // may register any name, beside root and ownUid
    std::vector<AllowRule> allowRules;
    std::vector<String16> reservedNames;  // patterns only root may register
    size_t maxConnections = 0;
    // Descriptors passed to every peer together and not yet read by them:
    // the kernel counts them against the manager's user, and past its
    // descriptor limit refuses every send that carries one, so lookups stop
    // short of that (WOULD_BLOCK). 0: no bound.
    size_t maxDescriptorsInFlight = 0;
    ipc::Quotas userQuotas = kDefaultUserQuotas;
    // A connection that holds no name and has asked nothing for this long
    // is closed; its client connects again at its next request. 0: never.
    std::chrono::seconds idleTimeout{0};
    // Where the log goes from a thread of its own; -1: to aerr, at once.
    int logFd = -1;
    // The file that keeps root's names (and the own user's) across
    // restarts (name_store.h); empty: they are not kept.
    std::string namesPath;
};

class Manager {
  public:
    // `listener` is a listening, non-blocking socket; it may be invalid for a
    // manager that only takes peers through addPeer().
    Manager(ipc::UniqueFd listener, ManagerOptions options);
    ~Manager();

    // OK when the loop could be made and the listener watched.
    status_t status() const { return mStatus; }
    // Makes pollOnce() return false once `fd` is readable.
    status_t watchStop(int fd);
    // Waits up to `timeoutMs` (-1: without end) and handles what is ready;
    // it may return sooner, having been idle, to give memory back.
    // False when the stop descriptor became readable.
    bool pollOnce(int timeoutMs);

    // Takes a connected socket as a peer with the given credentials; 0 when
    // the manager could not watch it.
    PeerId addPeer(ipc::UniqueFd socket, const ucred& credentials);

    const Registry& registry() const { return mRegistry; }
    size_t peerCount() const { return mPeers.size(); }
    // Slots the tables of peers hold, the loop's included, used or not:
    // they shrink to what the present peers need once the manager is idle.
    size_t tableCapacity() const { return mPeers.bucket_count() + mLoop.capacity(); }
    ipc::Usage usageOf(uid_t uid) const { return mAccounts.usageOf(uid); }

  private:
    struct Peer;

    void acceptPeers();
    bool turnAwayWithSpare();
    void pauseAccepting();
    void onPeerEvent(PeerId id, uint32_t events);
    void processFrames(Peer& peer);
    // False when the peer has been dropped or released.
    bool handleFrame(Peer& peer, ipc::Frame& frame);
    bool handleRegister(Peer& peer, const Parcel& request);
    bool handleLookup(Peer& peer, const Parcel& request);
    bool handleLookupBatch(Peer& peer, const Parcel& request);
    // Whether passing one more connection must wait: the service has not
    // read enough of those it was given (`queuedHere` more are about to
    // go to it), or the manager's budget of descriptors in flight is spent
    // (`queuedAll` passes are about to go out in all).
    bool passesWait(Peer& service, size_t queuedHere = 0, size_t queuedAll = 0);
    // The services' ends of one batch lookup's connections, by service, to
    // go out together once the caller has its answer.
    struct PendingPasses {
        std::vector<String16> names;
        std::vector<ipc::UniqueFd> ends;
    };
    using BatchPasses = std::map<PeerId, PendingPasses>;
    // Looks `name` up for `caller`: on OK, `callerEnd` holds the caller's
    // end and `passes` the service's, to pass with passConnections.
    status_t lookUpFor(const String16& name, ipc::UniqueFd* callerEnd, BatchPasses* passes,
                       size_t* queued);
    // One frame for a service of all a batch's connections to it.
    void passConnections(PeerId serviceId, PendingPasses& passes, const ucred& caller);
    // A shared lookup: one new connection per service found, whatever
    // number of its names the batch asked for.
    bool handleLookupShared(Peer& peer, const Parcel& request);
    // One service's connection of a shared lookup, and the names numbered
    // on it, 1 up in this order.
    struct SharedPass {
        status_t status = OK;    // its names' answer: OK, or why there is no connection
        int32_t connection = 0;  // which of the caller's descriptors
        std::vector<String16> names;
        ipc::UniqueFd serviceEnd;
    };
    // Makes the connection of a shared lookup to `service`, the caller's end
    // going to `callerEnds`; WOULD_BLOCK or LIMIT_EXCEEDED when it cannot.
    status_t shareConnection(Peer& service, SharedPass* pass,
                             std::vector<ipc::UniqueFd>* callerEnds);
    void passShared(PeerId serviceId, SharedPass& pass, const ucred& caller);
    bool handleList(Peer& peer, const Parcel& request);
    // Whether `peer` must wait before a request that may pass it a
    // descriptor: too many of those it has not read yet.
    bool mustWaitForReader(Peer& peer);
    bool passConnection(Peer& service, const String16& name, const ucred& caller,
                        ipc::UniqueFd serviceEnd);
    // Names the service's end of a new connection after the object behind
    // `name`, as the service calls it.
    void nameServiceEnd(int serviceEnd, const Peer& service, const String16& name);
    bool takeSocketPair(ipc::UniqueFd* first, ipc::UniqueFd* second);
    bool makeSparePair();
    bool reply(Peer& peer, ipc::FrameType type, const Parcel& payload,
               ipc::UniqueFd fd = ipc::UniqueFd());
    // Brings the peer's charge and the loop's interest in line with what it
    // holds now; false when it was released for a failed send.
    bool settle(Peer& peer);
    void holdPeer(Peer& peer);
    void recheckHeldPeers();
    void closeIdlePeers();
    void dropPeer(PeerId id, const std::string& reason);
    void releasePeer(PeerId id);
    bool isTrusted(uid_t uid) const { return mPolicy.isTrusted(uid); }
    void logFor(const ucred& who, const std::string& text);
    void loadKeptNames();
    // Writes a name of root's (or of the own user's) to the file, before
    // its registration is answered.
    void keepName(const String16& name);

    status_t mStatus = OK;
    ipc::EventLoop mLoop;
    ipc::UniqueFd mListener;
    // Closed and reopened to accept and turn away a peer when the process
    // has no descriptor left, so that the listener does not stay readable.
    ipc::UniqueFd mSpareFd;
    bool mAcceptPaused = false;
    // A connected pair made ahead of the lookup that will hand it out.
    ipc::UniqueFd mSpareEnds[2];
    ManagerOptions mOptions;
    Policy mPolicy;
    Log mLog;
    ipc::UserAccounts mAccounts;
    Registry mRegistry;
    NameStore mKeptNames;
    bool mKeepingFails = false;  // said once until a name is kept again
    std::unordered_map<PeerId, std::unique_ptr<Peer>> mPeers;
    std::vector<PeerId> mHeld;  // waiting for their reader to catch up
    bool mRecheckScheduled = false;
    PeerId mNextId = 1;
    bool mStopRequested = false;
    bool mTrimPending = false;  // peers have gone since memory was last given back
};

}  // namespace quorlin::manager
