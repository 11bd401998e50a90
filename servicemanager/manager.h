// The service manager: one non-blocking loop over every peer's socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "frame.h"
#include "registry.h"
#include "unique_fd.h"

namespace quorlin::manager {

struct ManagerOptions {
    uid_t ownUid = 0;
    std::vector<uid_t> allowedUids;  // may register, beside root and ownUid
    size_t maxConnections = 0;
};

class Manager {
  public:
    // `listener` is a listening, non-blocking socket; it may be invalid for a
    // manager that only takes peers through addPeer().
    Manager(ipc::UniqueFd listener, ManagerOptions options);
    ~Manager();

    // Makes pollOnce() return false once `fd` is readable.
    void watchStop(int fd);
    // Waits up to `timeoutMs` (-1: without end) and handles what is ready;
    // it may return sooner, having been idle, to give memory back.
    // False when the stop descriptor became readable.
    bool pollOnce(int timeoutMs);

    // Takes a connected socket as a peer with the given credentials.
    PeerId addPeer(ipc::UniqueFd socket, const ucred& credentials);

    const Registry& registry() const { return mRegistry; }
    size_t peerCount() const { return mPeers.size(); }

  private:
    struct Peer;

    void acceptPeers();
    void onPeerEvent(PeerId id, uint32_t events);
    void processFrames(Peer& peer);
    // False when the peer broke the protocol and has been dropped.
    bool handleFrame(Peer& peer, const ipc::Frame& frame);
    bool handleRegister(Peer& peer, const Parcel& request);
    bool handleLookup(Peer& peer, const Parcel& request);
    bool handleList(Peer& peer, const Parcel& request);
    void passConnection(Peer& service, const String16& name, const ucred& caller,
                        ipc::UniqueFd serviceEnd);
    bool takeSocketPair(ipc::UniqueFd* first, ipc::UniqueFd* second);
    bool makeSparePair();
    bool overloaded(const Peer& peer) const;
    void reply(Peer& peer, ipc::FrameType type, const Parcel& payload,
               ipc::UniqueFd fd = ipc::UniqueFd());
    void updateInterest(Peer& peer);
    void dropPeer(PeerId id, const char* reason);
    void releasePeer(PeerId id);
    bool mayRegister(uid_t uid) const;

    ipc::UniqueFd mListener;
    ipc::UniqueFd mEpoll;
    // Closed and reopened to accept and turn away a peer when the process
    // has no descriptor left, so that the listener does not stay readable.
    ipc::UniqueFd mSpareFd;
    // A connected pair made ahead of the lookup that will hand it out.
    ipc::UniqueFd mSpareEnds[2];
    ManagerOptions mOptions;
    Registry mRegistry;
    std::unordered_map<PeerId, std::unique_ptr<Peer>> mPeers;
    PeerId mNextId = 16;        // the ids below are for the manager's own descriptors
    bool mTrimPending = false;  // peers have gone since memory was last given back
};

}  // namespace quorlin::manager
