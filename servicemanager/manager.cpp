// The service manager's loop: accepts peers, registers names, hands out
// connections, and never waits on any one peer.
#include "manager.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "home_names.h"
#include "ipc_limits.h"
#include "protocol.h"

namespace quorlin::manager {

using ipc::Frame;
using ipc::FrameType;
using ipc::UniqueFd;

namespace {

// How long the loop must be idle after peers have gone before the memory
// they used is given back.
constexpr int kTrimAfterIdleMs = 500;
// How long the listener is left alone after an accept failed for want of
// memory or descriptors.
constexpr std::chrono::milliseconds kAcceptPause{50};

std::string whoIs(const ucred& credentials) {
    return "uid " + std::to_string(credentials.uid) + ", pid " + std::to_string(credentials.pid);
}

// Reads the one name a request holds; false when it holds anything else.
bool readOnlyName(const Parcel& request, String16* name) {
    return request.readString16(name) == OK && request.atEnd();
}

// A registration: the name, and what the service calls the object behind
// it, when it says.
bool readRegistration(const Parcel& request, String16* name, uint64_t* homeCookie) {
    if (request.readString16(name) != OK) {
        return false;
    }
    int64_t cookie = 0;
    if (!request.atEnd() && (request.readInt64(&cookie) != OK || !request.atEnd())) {
        return false;
    }
    *homeCookie = static_cast<uint64_t>(cookie);
    return true;
}

// The names of a batch request: 1 to kMaxBatchLookups, and nothing else.
bool readBatchNames(const Parcel& request, std::vector<String16>* names) {
    while (!request.atEnd() && names->size() <= ipc::kMaxBatchLookups) {
        String16 name;
        if (request.readString16(&name) != OK) {
            return false;
        }
        names->push_back(std::move(name));
    }
    return request.atEnd() && !names->empty() && names->size() <= ipc::kMaxBatchLookups;
}

std::vector<AllowRule> rulesOf(const ManagerOptions& options) {
    std::vector<AllowRule> rules = options.allowRules;
    for (const uid_t uid : options.allowedUids) {
        rules.push_back(AllowRule{uid, String16("*")});
    }
    return rules;
}

}  // namespace

struct Manager::Peer {
    Peer(PeerId peerId, UniqueFd socket, const ucred& who, ipc::UserAccounts* accounts)
        : id(peerId),
          connection(std::move(socket), ipc::kMaxManagerRequest),
          credentials(who),
          charge(accounts, who.uid) {}

    PeerId id;
    ipc::Connection connection;
    ucred credentials;
    ipc::Charge charge;
    std::chrono::steady_clock::time_point lastRequest = std::chrono::steady_clock::now();
    bool held = false;  // not read until its reader catches up
};

Manager::Manager(UniqueFd listener, ManagerOptions options)
    : mListener(std::move(listener)),
      mSpareFd(open("/dev/null", O_RDONLY | O_CLOEXEC)),
      mOptions(std::move(options)),
      mPolicy(mOptions.ownUid, rulesOf(mOptions), mOptions.reservedNames),
      mLog(mOptions.logFd),
      mAccounts(mOptions.userQuotas) {
    mAccounts.exempt(0);
    mAccounts.exempt(mOptions.ownUid);
    loadKeptNames();
    mStatus = mLoop.status();
    if (mStatus == OK && mListener.valid()) {
        mStatus = mLoop.add(mListener.get(), EPOLLIN, [this](uint32_t) { acceptPeers(); });
    }
    if (mStatus == OK && mOptions.idleTimeout.count() > 0) {
        mLoop.after(mOptions.idleTimeout, [this] { closeIdlePeers(); });
    }
}

Manager::~Manager() {
    while (!mPeers.empty()) {
        releasePeer(mPeers.begin()->first);
    }
}

status_t Manager::watchStop(int fd) {
    return mLoop.add(fd, EPOLLIN, [this](uint32_t) { mStopRequested = true; });
}

bool Manager::pollOnce(int timeoutMs) {
    const bool shortened = mTrimPending && (timeoutMs < 0 || timeoutMs > kTrimAfterIdleMs);
    const int events = mLoop.runOnce(shortened ? kTrimAfterIdleMs : timeoutMs);
    // The allocator keeps what departed peers freed, scattered among what
    // stays; once things are quiet it goes back to the system, so that a
    // burst of peers does not leave the manager at its high-water mark.
    // The tables of peers, sized for the burst's peak, shrink first, so
    // that what they held goes back with the rest.
    if (events == 0 && mTrimPending) {
        mTrimPending = false;
        mPeers.rehash(0);
        mLoop.shrinkToFit();
        malloc_trim(0);
    }
    // Making a socket pair takes longer than anything else a lookup does;
    // one is made now, while nobody waits, for the next lookup to take.
    if (!mSpareEnds[0].valid()) {
        makeSparePair();
    }
    return !mStopRequested;
}

void Manager::acceptPeers() {
    for (;;) {
        UniqueFd socket(accept4(mListener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if ((errno == EMFILE || errno == ENFILE) && turnAwayWithSpare()) {
                continue;
            }
            if (errno != EAGAIN) {
                pauseAccepting();
            }
            return;
        }
        if (mPeers.size() >= mOptions.maxConnections) {
            continue;  // closing it tells the peer; the manager holds no more
        }
        ucred credentials{};
        if (ipc::peerCredentials(socket.get(), &credentials) != OK) {
            continue;
        }
        if (!mAccounts.allows(credentials.uid, ipc::Usage{.connections = 1})) {
            logFor(credentials, "turned away " + whoIs(credentials) +
                                    ": the user holds its share of connections");
            continue;
        }
        addPeer(std::move(socket), credentials);
    }
}

bool Manager::turnAwayWithSpare() {
    if (!mSpareFd.valid()) {
        return false;
    }
    mSpareFd.reset();
    // The turned-away socket is closed before the spare is taken again: it
    // holds the one descriptor the spare gave up.
    const bool turnedAway =
        UniqueFd(accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC)).valid();
    mSpareFd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return turnedAway;
}

void Manager::pauseAccepting() {
    // Out of memory, or of descriptors with no spare to turn a peer away
    // with: the listener stays readable, and a loop that kept waiting for
    // it would spin. The peer waits in the backlog a moment instead.
    if (mAcceptPaused) {
        return;
    }
    mAcceptPaused = true;
    mLoop.modify(mListener.get(), 0);
    mLoop.after(kAcceptPause, [this] {
        mAcceptPaused = false;
        if (!mSpareFd.valid()) {
            mSpareFd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        mLoop.modify(mListener.get(), EPOLLIN);
    });
}

PeerId Manager::addPeer(UniqueFd socket, const ucred& credentials) {
    const PeerId id = mNextId++;
    auto peer = std::make_unique<Peer>(id, std::move(socket), credentials, &mAccounts);
    if (peer->connection.attach(&mLoop, [this, id](uint32_t events) { onPeerEvent(id, events); }) !=
        OK) {
        return 0;
    }
    peer->charge.add(ipc::Usage{.connections = 1});
    mPeers.emplace(id, std::move(peer));
    return id;
}

void Manager::onPeerEvent(PeerId id, uint32_t events) {
    const auto found = mPeers.find(id);
    if (found == mPeers.end()) {
        return;
    }
    Peer& peer = *found->second;
    if ((events & EPOLLOUT) != 0 && peer.connection.flush() != OK &&
        peer.connection.output().broken()) {
        return releasePeer(id);
    }
    // A peer that hung up while it was not read can read none of its
    // replies; one that is still read from is let run to its end of stream.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && !peer.connection.reading()) {
        return releasePeer(id);
    }
    if (peer.connection.reading() && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        const status_t status = peer.connection.receive();
        if (status == DEAD_OBJECT) {
            return releasePeer(id);
        }
        if (status == BAD_MESSAGE) {
            return dropPeer(id, "sent descriptors with no frame");
        }
    }
    // Requests held back while the peer's replies piled up go on here too.
    processFrames(peer);
}

bool Manager::mustWaitForReader(Peer& peer) {
    return peer.connection.output().queuedBytes() > ipc::kMaxQueuedReplyBytes ||
           peer.charge.held().descriptors >= ipc::kMaxUnreadPassesPerPeer ||
           !mAccounts.allows(peer.credentials.uid, ipc::Usage{.descriptors = 1});
}

void Manager::processFrames(Peer& peer) {
    const PeerId id = peer.id;
    for (;;) {
        if (!settle(peer)) {
            return;
        }
        // Only a request that is here can be held back: a client that reads
        // its replies before it asks again finds them read by then.
        if (peer.connection.input().pending() == 0) {
            break;
        }
        if (mustWaitForReader(peer)) {
            return holdPeer(peer);
        }
        Frame frame;
        const status_t status = peer.connection.next(&frame);
        if (status == NOT_ENOUGH_DATA) {
            break;
        }
        if (status != OK) {
            return dropPeer(id, status == PARCEL_TOO_LARGE ? "oversized frame" : "malformed frame");
        }
        peer.lastRequest = std::chrono::steady_clock::now();
        if (!handleFrame(peer, frame)) {
            return;
        }
    }
    if (settle(peer)) {
        peer.connection.setReading(true);
    }
}

void Manager::holdPeer(Peer& peer) {
    peer.connection.setReading(false);
    if (!peer.held) {
        peer.held = true;
        mHeld.push_back(peer.id);
    }
    // Nothing tells the manager when a peer reads what it was sent, so it
    // looks again shortly.
    if (!mRecheckScheduled) {
        mRecheckScheduled = true;
        mLoop.after(std::chrono::milliseconds(ipc::kHeldPeerRecheckMs),
                    [this] { recheckHeldPeers(); });
    }
}

void Manager::recheckHeldPeers() {
    mRecheckScheduled = false;
    // A peer is held for what its user's other peers have not read, too,
    // and those may have read it since without telling the manager: their
    // charges are looked at again first, or a user whose service has read
    // every pass would keep its client waiting for ever.
    std::vector<PeerId> charged;
    for (const auto& [id, peer] : mPeers) {
        if (peer->charge.held().descriptors > 0) {
            charged.push_back(id);
        }
    }
    for (const PeerId id : charged) {
        if (const auto found = mPeers.find(id); found != mPeers.end()) {
            settle(*found->second);
        }
    }
    std::vector<PeerId> held;
    held.swap(mHeld);
    for (const PeerId id : held) {
        const auto found = mPeers.find(id);
        if (found != mPeers.end()) {
            found->second->held = false;
            onPeerEvent(id, EPOLLIN);
        }
    }
}

bool Manager::settle(Peer& peer) {
    if (peer.connection.output().broken()) {
        // A send that failed for good (the peer's gone, or the kernel
        // refused the descriptors) releases the peer and its names at once,
        // so that no name is left answering with a dead connection.
        const PeerId id = peer.id;
        if (peer.connection.output().failure() != DEAD_OBJECT) {
            dropPeer(
                id, "a reply could not be sent: " + statusName(peer.connection.output().failure()));
        } else {
            releasePeer(id);
        }
        return false;
    }
    peer.charge.update(peer.connection.unreadDescriptors(), peer.connection.output().queuedBytes());
    return true;
}

bool Manager::handleFrame(Peer& peer, Frame& frame) {
    Parcel request;
    if (!frame.fds.empty() || frame.descriptorsLost) {
        dropPeer(peer.id, "sent a descriptor");
        return false;
    }
    if (ipc::payloadParcel(frame, &request) != OK) {
        dropPeer(peer.id, "malformed request");
        return false;
    }
    switch (frame.type) {
        case FrameType::kRegister:
            return handleRegister(peer, request);
        case FrameType::kLookup:
            return handleLookup(peer, request);
        case FrameType::kLookupBatch:
            return handleLookupBatch(peer, request);
        case FrameType::kLookupShared:
            return handleLookupShared(peer, request);
        case FrameType::kList:
            return handleList(peer, request);
        default:
            dropPeer(peer.id,
                     "unknown frame type " + std::to_string(static_cast<unsigned>(frame.type)));
            return false;
    }
}

bool Manager::handleRegister(Peer& peer, const Parcel& request) {
    String16 name;
    uint64_t homeCookie = 0;
    if (!readRegistration(request, &name, &homeCookie)) {
        dropPeer(peer.id, "malformed request");
        return false;
    }
    const uid_t uid = peer.credentials.uid;
    status_t status = mPolicy.mayRegister(uid, name);
    if (status == OK && !mAccounts.allows(uid, ipc::Usage{.names = 1})) {
        status = LIMIT_EXCEEDED;
    }
    if (status == OK) {
        status = mRegistry.add(name, peer.id, homeCookie);
    }
    // The line is out before the answer, so whoever waits on the answer
    // finds the registration in the log.
    if (status == OK) {
        peer.charge.add(ipc::Usage{.names = 1});
        mPolicy.noteRegistered(uid, name);
        logFor(peer.credentials,
               "registered " + loggedName(name) + " (" + whoIs(peer.credentials) + ")");
        if (isTrusted(uid)) {
            keepName(name);
        }
    } else {
        logFor(peer.credentials, "refused " + loggedName(name) + " to " + whoIs(peer.credentials) +
                                     ": " + statusName(status));
    }
    Parcel answer;
    answer.writeInt32(status);
    return reply(peer, FrameType::kStatusReply, answer);
}

bool Manager::handleLookup(Peer& peer, const Parcel& request) {
    String16 name;
    if (!readOnlyName(request, &name)) {
        dropPeer(peer.id, "malformed request");
        return false;
    }
    PeerId serviceId = 0;
    status_t status = NAME_NOT_FOUND;
    if (const std::optional<PeerId> owner = mRegistry.ownerOf(name)) {
        serviceId = *owner;
        status = passesWait(*mPeers.at(serviceId)) ? WOULD_BLOCK : OK;
    }
    UniqueFd serviceEnd;
    UniqueFd callerEnd;
    if (status == OK && !takeSocketPair(&serviceEnd, &callerEnd)) {
        status = LIMIT_EXCEEDED;  // out of descriptors, here or system-wide
    }
    if (status == OK) {
        nameServiceEnd(serviceEnd.get(), *mPeers.at(serviceId), name);
    }
    // The caller is answered first: its next step, a call on the new
    // connection, can be under way while the service's end is written.
    Parcel answer;
    answer.writeInt32(status);
    const PeerId callerId = peer.id;
    const ucred caller = peer.credentials;
    const bool callerLives = reply(peer, FrameType::kLookupReply, answer, std::move(callerEnd));
    // The caller may have been the service, and gone with a failed reply.
    if (const auto service = mPeers.find(serviceId); status == OK && service != mPeers.end()) {
        passConnection(*service->second, name, caller, std::move(serviceEnd));
    }
    return callerLives && mPeers.count(callerId) != 0;
}

// A service that is gone by now has its hang-up handled next; the caller
// then finds its connection closed.
bool Manager::passConnection(Peer& service, const String16& name, const ucred& caller,
                             UniqueFd serviceEnd) {
    Parcel incoming;
    incoming.writeString16(name);
    incoming.writeInt32(static_cast<int32_t>(caller.uid));
    incoming.writeInt32(caller.pid);
    std::vector<UniqueFd> fds;
    fds.push_back(std::move(serviceEnd));
    service.connection.send(FrameType::kIncoming, {{incoming.data(), incoming.dataSize()}},
                            std::move(fds));
    return settle(service);
}

void Manager::nameServiceEnd(int serviceEnd, const Peer& service, const String16& name) {
    // The pid is the kernel's, so a service names only objects of its own.
    // A connection left unnamed still works; its callers just cannot tell
    // it leads where another of their references does.
    if (const uint64_t cookie = mRegistry.homeCookieOf(name); cookie != 0) {
        ipc::bindHomeName(serviceEnd, ipc::HomeName{service.credentials.pid, cookie});
    }
}

bool Manager::takeSocketPair(UniqueFd* first, UniqueFd* second) {
    if (!mSpareEnds[0].valid() && !makeSparePair()) {
        return false;
    }
    *first = std::move(mSpareEnds[0]);
    *second = std::move(mSpareEnds[1]);
    return true;
}

bool Manager::makeSparePair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    mSpareEnds[0].reset(ends[0]);
    mSpareEnds[1].reset(ends[1]);
    // The service learns from the kernel who wrote each call, whoever holds
    // the other end by then; this must be set before anyone writes.
    if (ipc::enablePassCredentials(ends[0]) != OK) {
        mSpareEnds[0].reset();
        mSpareEnds[1].reset();
        return false;
    }
    return true;
}

bool Manager::passesWait(Peer& service, size_t queuedHere, size_t queuedAll) {
    // A pass costs two descriptors in flight, one to each side.
    const bool budgetSpent =
        mOptions.maxDescriptorsInFlight != 0 &&
        mAccounts.total().descriptors + 2 * (queuedAll + 1) > mOptions.maxDescriptorsInFlight;
    return budgetSpent ||
           service.connection.unreadDescriptors() + queuedHere >= ipc::kMaxPendingPasses;
}

status_t Manager::lookUpFor(const String16& name, UniqueFd* callerEnd, BatchPasses* passes,
                            size_t* queued) {
    const std::optional<PeerId> owner = mRegistry.ownerOf(name);
    if (!owner) {
        return NAME_NOT_FOUND;
    }
    PendingPasses& pending = (*passes)[*owner];
    if (passesWait(*mPeers.at(*owner), pending.ends.size(), *queued)) {
        return WOULD_BLOCK;
    }
    UniqueFd serviceEnd;
    if (!takeSocketPair(&serviceEnd, callerEnd)) {
        return LIMIT_EXCEEDED;  // out of descriptors, here or system-wide
    }
    nameServiceEnd(serviceEnd.get(), *mPeers.at(*owner), name);
    pending.names.push_back(name);
    pending.ends.push_back(std::move(serviceEnd));
    ++*queued;
    return OK;
}

void Manager::passConnections(PeerId serviceId, PendingPasses& passes, const ucred& caller) {
    const auto service = mPeers.find(serviceId);
    if (service == mPeers.end() || passes.ends.empty()) {
        return;  // gone meanwhile: the callers find their connections closed
    }
    if (passes.ends.size() == 1) {
        passConnection(*service->second, passes.names.front(), caller,
                       std::move(passes.ends.front()));
        return;
    }
    // One frame, one read for the service, however many of its names the
    // batch asked for.
    Parcel incoming;
    incoming.writeInt32(static_cast<int32_t>(caller.uid));
    incoming.writeInt32(caller.pid);
    for (const String16& name : passes.names) {
        incoming.writeString16(name);
    }
    service->second->connection.send(FrameType::kIncomingBatch,
                                     {{incoming.data(), incoming.dataSize()}},
                                     std::move(passes.ends));
    settle(*service->second);
}

bool Manager::handleLookupBatch(Peer& peer, const Parcel& request) {
    std::vector<String16> names;
    if (!readBatchNames(request, &names)) {
        dropPeer(peer.id, "malformed request");
        return false;
    }
    Parcel answer;
    std::vector<UniqueFd> ends;
    BatchPasses passes;
    size_t queued = 0;
    for (const String16& name : names) {
        UniqueFd callerEnd;
        answer.writeInt32(lookUpFor(name, &callerEnd, &passes, &queued));
        if (callerEnd.valid()) {
            ends.push_back(std::move(callerEnd));
        }
    }
    // The caller is answered first, as for a single lookup.
    const PeerId callerId = peer.id;
    const ucred caller = peer.credentials;
    peer.connection.send(FrameType::kLookupBatchReply, {{answer.data(), answer.dataSize()}},
                         std::move(ends));
    const bool callerLives = settle(peer);
    for (auto& [serviceId, pending] : passes) {
        passConnections(serviceId, pending, caller);
    }
    // The caller may have been one of the services, and gone with a failed send.
    return callerLives && mPeers.count(callerId) != 0;
}

status_t Manager::shareConnection(Peer& service, SharedPass* pass,
                                  std::vector<UniqueFd>* callerEnds) {
    // One pass per service, each costing two descriptors in flight.
    if (passesWait(service, 0, callerEnds->size())) {
        return WOULD_BLOCK;
    }
    UniqueFd callerEnd;
    if (!takeSocketPair(&pass->serviceEnd, &callerEnd)) {
        return LIMIT_EXCEEDED;  // out of descriptors, here or system-wide
    }
    // Left unnamed: it leads to several objects, not to one a reference
    // could come home to.
    pass->connection = static_cast<int32_t>(callerEnds->size());
    callerEnds->push_back(std::move(callerEnd));
    return OK;
}

void Manager::passShared(PeerId serviceId, SharedPass& pass, const ucred& caller) {
    const auto service = mPeers.find(serviceId);
    if (service == mPeers.end() || pass.status != OK) {
        return;  // gone meanwhile: the caller finds its connection closed
    }
    Parcel incoming;
    incoming.writeInt32(static_cast<int32_t>(caller.uid));
    incoming.writeInt32(caller.pid);
    for (const String16& name : pass.names) {
        incoming.writeString16(name);
    }
    std::vector<UniqueFd> fds;
    fds.push_back(std::move(pass.serviceEnd));
    service->second->connection.send(FrameType::kIncomingShared,
                                     {{incoming.data(), incoming.dataSize()}}, std::move(fds));
    settle(*service->second);
}

bool Manager::handleLookupShared(Peer& peer, const Parcel& request) {
    std::vector<String16> names;
    if (!readBatchNames(request, &names)) {
        dropPeer(peer.id, "malformed request");
        return false;
    }
    Parcel answer;
    std::vector<UniqueFd> callerEnds;
    std::map<PeerId, SharedPass> passes;
    for (const String16& name : names) {
        const std::optional<PeerId> owner = mRegistry.ownerOf(name);
        if (!owner) {
            answer.writeInt32(NAME_NOT_FOUND);
            continue;
        }
        const auto [found, first] = passes.try_emplace(*owner);
        SharedPass& pass = found->second;
        if (first) {
            pass.status = shareConnection(*mPeers.at(*owner), &pass, &callerEnds);
        }
        answer.writeInt32(pass.status);
        if (pass.status == OK) {
            pass.names.push_back(name);
            answer.writeInt32(pass.connection);
            answer.writeInt32(static_cast<int32_t>(pass.names.size()));
        }
    }
    // The caller is answered first, as for a single lookup.
    const PeerId callerId = peer.id;
    const ucred caller = peer.credentials;
    peer.connection.send(FrameType::kLookupSharedReply, {{answer.data(), answer.dataSize()}},
                         std::move(callerEnds));
    const bool callerLives = settle(peer);
    for (auto& [serviceId, pass] : passes) {
        passShared(serviceId, pass, caller);
    }
    // The caller may have been one of the services, and gone with a failed send.
    return callerLives && mPeers.count(callerId) != 0;
}

bool Manager::handleList(Peer& peer, const Parcel& request) {
    String16 after;
    if (!readOnlyName(request, &after)) {
        dropPeer(peer.id, "malformed request");
        return false;
    }
    bool more = false;
    const std::vector<String16> names = mRegistry.page(after, ipc::kMaxListPage, &more);
    Parcel answer;
    answer.writeInt32(OK);
    answer.writeInt32(more ? 1 : 0);
    for (const String16& name : names) {
        answer.writeString16(name);
    }
    return reply(peer, FrameType::kListReply, answer);
}

bool Manager::reply(Peer& peer, FrameType type, const Parcel& payload, UniqueFd fd) {
    std::vector<UniqueFd> fds;
    if (fd.valid()) {
        fds.push_back(std::move(fd));
    }
    peer.connection.send(type, {{payload.data(), payload.dataSize()}}, std::move(fds));
    return settle(peer);
}

void Manager::closeIdlePeers() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<PeerId> idle;
    for (const auto& [id, peer] : mPeers) {
        if (peer->charge.held().names == 0 && peer->connection.output().empty() &&
            peer->connection.input().pending() == 0 &&
            now - peer->lastRequest >= mOptions.idleTimeout) {
            idle.push_back(id);
        }
    }
    for (const PeerId id : idle) {
        releasePeer(id);
    }
    mLoop.after(std::max<std::chrono::milliseconds>(mOptions.idleTimeout / 4,
                                                    std::chrono::milliseconds(100)),
                [this] { closeIdlePeers(); });
}

void Manager::logFor(const ucred& who, const std::string& text) {
    mLog.lineFor(who.uid, isTrusted(who.uid), text);
}

void Manager::loadKeptNames() {
    if (mOptions.namesPath.empty()) {
        return;
    }
    std::string problem;
    // Until root's services register them again, these names are root's:
    // no one else takes them while those services find the new manager.
    for (const String16& name : mKeptNames.open(mOptions.namesPath, mOptions.ownUid, &problem)) {
        mPolicy.noteRegistered(0, name);
    }
    if (!problem.empty()) {
        mLog.line(problem);
    }
}

void Manager::keepName(const String16& name) {
    std::string problem;
    // Root's service is answered even when the name could not be kept: it
    // is root's in this manager all the same.
    if (mKeptNames.add(name, &problem) != OK) {
        if (!mKeepingFails) {
            mLog.line(problem);
        }
        mKeepingFails = true;
    } else {
        mKeepingFails = false;
    }
}

void Manager::dropPeer(PeerId id, const std::string& reason) {
    const Peer& peer = *mPeers.at(id);
    logFor(peer.credentials, "dropped " + whoIs(peer.credentials) + ": " + reason);
    releasePeer(id);
}

void Manager::releasePeer(PeerId id) {
    const auto found = mPeers.find(id);
    if (found == mPeers.end()) {
        return;
    }
    Peer& peer = *found->second;
    const std::vector<String16> names = mRegistry.removeOwner(id);
    for (const String16& name : names) {
        logFor(peer.credentials, loggedName(name) + " left (" + whoIs(peer.credentials) + ")");
    }
    peer.charge.remove(ipc::Usage{.names = names.size()});
    peer.connection.detach();
    mPeers.erase(found);
    mTrimPending = true;
}

}  // namespace quorlin::manager
