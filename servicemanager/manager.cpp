// The service manager's loop: accepts peers, registers names, hands out
// connections, and never waits on any one peer.
#include "manager.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ipc_limits.h"
#include "protocol.h"
#include "quorlin/text_output.h"

namespace quorlin::manager {

using ipc::Frame;
using ipc::FrameType;
using ipc::UniqueFd;

namespace {

constexpr PeerId kListenerId = 0;
constexpr PeerId kStopId = 1;
// How long the loop must be idle after peers have gone before the memory
// they used is given back.
constexpr int kTrimAfterIdleMs = 500;

void logLine(const std::string& text) {
    aerr << "quorlin-servicemanager: " << text << endl;
}

std::string quoted(const String16& name) {
    std::string text = "\"";
    appendEscaped(text, name.view());
    return text + "\"";
}

std::string whoIs(const ucred& credentials) {
    return "uid " + std::to_string(credentials.uid) + ", pid " + std::to_string(credentials.pid);
}

// Reads the one name a request holds; false when it holds anything else.
bool readOnlyName(const Parcel& request, String16* name) {
    return request.readString16(name) == OK && request.atEnd();
}

}  // namespace

struct Manager::Peer {
    PeerId id = 0;
    UniqueFd socket;
    ucred credentials{};
    ipc::FrameReceiver input{ipc::kMaxManagerRequest};
    ipc::FrameSender output;
    uint32_t interest = 0;
};

Manager::Manager(UniqueFd listener, ManagerOptions options)
    : mListener(std::move(listener)),
      mEpoll(epoll_create1(EPOLL_CLOEXEC)),
      mSpareFd(open("/dev/null", O_RDONLY | O_CLOEXEC)),
      mOptions(std::move(options)) {
    if (mListener.valid()) {
        epoll_event event{EPOLLIN, {.u64 = kListenerId}};
        epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, mListener.get(), &event);
    }
}

Manager::~Manager() {
    while (!mPeers.empty()) {
        releasePeer(mPeers.begin()->first);
    }
}

void Manager::watchStop(int fd) {
    epoll_event event{EPOLLIN, {.u64 = kStopId}};
    epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, fd, &event);
}

bool Manager::pollOnce(int timeoutMs) {
    constexpr int kEventsPerWait = 64;
    epoll_event events[kEventsPerWait];
    const bool shortened = mTrimPending && (timeoutMs < 0 || timeoutMs > kTrimAfterIdleMs);
    const int count =
        epoll_wait(mEpoll.get(), events, kEventsPerWait, shortened ? kTrimAfterIdleMs : timeoutMs);
    // The allocator keeps what departed peers freed, scattered among what
    // stays; once things are quiet it goes back to the system, so that a
    // burst of peers does not leave the manager at its high-water mark.
    if (count == 0 && mTrimPending) {
        mTrimPending = false;
        malloc_trim(0);
    }
    for (int i = 0; i < count; ++i) {
        const PeerId id = events[i].data.u64;
        if (id == kStopId) {
            return false;
        }
        if (id == kListenerId) {
            acceptPeers();
        } else {
            onPeerEvent(id, events[i].events);
        }
    }
    // Making a socket pair takes longer than anything else a lookup does;
    // one is made now, while nobody waits, for the next lookup to take.
    if (!mSpareEnds[0].valid()) {
        makeSparePair();
    }
    return true;
}

void Manager::acceptPeers() {
    for (;;) {
        UniqueFd socket(accept4(mListener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if ((errno == EMFILE || errno == ENFILE) && mSpareFd.valid()) {
                mSpareFd.reset();
                UniqueFd turnedAway(accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                mSpareFd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
                if (turnedAway.valid()) {
                    continue;
                }
            }
            return;
        }
        if (mPeers.size() >= mOptions.maxConnections) {
            continue;  // closing it tells the peer; the manager holds no more
        }
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        if (getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            continue;
        }
        addPeer(std::move(socket), credentials);
    }
}

PeerId Manager::addPeer(UniqueFd socket, const ucred& credentials) {
    auto peer = std::make_unique<Peer>();
    peer->id = mNextId++;
    peer->socket = std::move(socket);
    peer->credentials = credentials;
    peer->interest = EPOLLIN;
    epoll_event event{peer->interest, {.u64 = peer->id}};
    epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, peer->socket.get(), &event);
    const PeerId id = peer->id;
    mPeers.emplace(id, std::move(peer));
    return id;
}

bool Manager::overloaded(const Peer& peer) const {
    return peer.output.queuedBytes() > ipc::kMaxQueuedReplyBytes ||
           peer.output.queuedDescriptors() >= ipc::kMaxPendingPasses;
}

void Manager::onPeerEvent(PeerId id, uint32_t events) {
    const auto found = mPeers.find(id);
    if (found == mPeers.end()) {
        return;  // released earlier in this batch
    }
    Peer& peer = *found->second;
    if ((events & EPOLLOUT) != 0 && peer.output.flush(peer.socket.get()) == DEAD_OBJECT) {
        return releasePeer(id);
    }
    // A peer that hung up while its replies were held back can read none of
    // them; one that is still read from is let run to its end of stream.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && (peer.interest & EPOLLIN) == 0) {
        return releasePeer(id);
    }
    if ((peer.interest & EPOLLIN) != 0 && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        const status_t status = peer.input.receive(peer.socket.get());
        if (status == DEAD_OBJECT) {
            return releasePeer(id);
        }
        if (status == BAD_MESSAGE) {
            return dropPeer(id, "sent descriptors");
        }
    }
    // Requests held back while the peer's replies piled up go on here too.
    processFrames(peer);
}

void Manager::processFrames(Peer& peer) {
    const PeerId id = peer.id;
    while (!overloaded(peer)) {
        Frame frame;
        const status_t status = peer.input.next(&frame);
        if (status == NOT_ENOUGH_DATA) {
            break;
        }
        if (status != OK) {
            return dropPeer(id, status == PARCEL_TOO_LARGE ? "oversized frame" : "malformed frame");
        }
        if (!handleFrame(peer, frame)) {
            return;
        }
    }
    if (peer.output.broken()) {
        return releasePeer(id);
    }
    updateInterest(peer);
}

bool Manager::handleFrame(Peer& peer, const Frame& frame) {
    Parcel request;
    if (frame.fd.valid()) {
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
        case FrameType::kList:
            return handleList(peer, request);
        default:
            dropPeer(peer.id,
                     ("unknown frame type " + std::to_string(static_cast<unsigned>(frame.type)))
                         .c_str());
            return false;
    }
}

bool Manager::handleRegister(Peer& peer, const Parcel& request) {
    String16 name;
    if (!readOnlyName(request, &name)) {
        dropPeer(peer.id, "malformed request");
        return false;
    }
    const status_t status =
        mayRegister(peer.credentials.uid) ? mRegistry.add(name, peer.id) : PERMISSION_DENIED;
    // The line is out before the answer, so whoever waits on the answer
    // finds the registration in the log.
    if (status == OK) {
        logLine("registered " + quoted(name) + " (" + whoIs(peer.credentials) + ")");
    } else {
        logLine("refused " + quoted(name) + " to " + whoIs(peer.credentials) + ": " +
                statusName(status));
    }
    Parcel answer;
    answer.writeInt32(status);
    reply(peer, FrameType::kStatusReply, answer);
    return true;
}

bool Manager::handleLookup(Peer& peer, const Parcel& request) {
    String16 name;
    if (!readOnlyName(request, &name)) {
        dropPeer(peer.id, "malformed request");
        return false;
    }
    Peer* service = nullptr;
    status_t status = NAME_NOT_FOUND;
    if (const std::optional<PeerId> owner = mRegistry.ownerOf(name)) {
        service = mPeers.at(*owner).get();
        status = service->output.queuedDescriptors() >= ipc::kMaxPendingPasses ? WOULD_BLOCK : OK;
    }
    UniqueFd serviceEnd;
    UniqueFd callerEnd;
    if (status == OK && !takeSocketPair(&serviceEnd, &callerEnd)) {
        status = LIMIT_EXCEEDED;  // out of descriptors, here or system-wide
    }
    // The caller is answered first: its next step, a call on the new
    // connection, can be under way while the service's end is written.
    Parcel answer;
    answer.writeInt32(status);
    reply(peer, FrameType::kLookupReply, answer, std::move(callerEnd));
    if (status == OK) {
        passConnection(*service, name, peer.credentials, std::move(serviceEnd));
    }
    return true;
}

// A service that is gone by now has its hang-up handled next; the caller
// then finds its connection closed.
void Manager::passConnection(Peer& service, const String16& name, const ucred& caller,
                             UniqueFd serviceEnd) {
    Parcel incoming;
    incoming.writeString16(name);
    incoming.writeInt32(static_cast<int32_t>(caller.uid));
    incoming.writeInt32(caller.pid);
    service.output.send(service.socket.get(), FrameType::kIncoming,
                        {{incoming.data(), incoming.dataSize()}}, std::move(serviceEnd));
    updateInterest(service);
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
    return true;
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
    reply(peer, FrameType::kListReply, answer);
    return true;
}

void Manager::reply(Peer& peer, FrameType type, const Parcel& payload, UniqueFd fd) {
    peer.output.send(peer.socket.get(), type, {{payload.data(), payload.dataSize()}},
                     std::move(fd));
}

void Manager::updateInterest(Peer& peer) {
    uint32_t interest = 0;
    if (!overloaded(peer)) {
        interest |= EPOLLIN;
    }
    if (!peer.output.empty()) {
        interest |= EPOLLOUT;
    }
    if (interest != peer.interest) {
        peer.interest = interest;
        epoll_event event{interest, {.u64 = peer.id}};
        epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, peer.socket.get(), &event);
    }
}

void Manager::dropPeer(PeerId id, const char* reason) {
    const Peer& peer = *mPeers.at(id);
    logLine("dropped " + whoIs(peer.credentials) + ": " + reason);
    releasePeer(id);
}

void Manager::releasePeer(PeerId id) {
    const auto found = mPeers.find(id);
    const Peer& peer = *found->second;
    for (const String16& name : mRegistry.removeOwner(id)) {
        logLine(quoted(name) + " left (" + whoIs(peer.credentials) + ")");
    }
    epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, peer.socket.get(), nullptr);
    mPeers.erase(found);
    mTrimPending = true;
}

bool Manager::mayRegister(uid_t uid) const {
    return uid == 0 || uid == mOptions.ownUid ||
           std::find(mOptions.allowedUids.begin(), mOptions.allowedUids.end(), uid) !=
               mOptions.allowedUids.end();
}

}  // namespace quorlin::manager
