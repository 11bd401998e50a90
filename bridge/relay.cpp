// One end of a bridge: channels, the stream, and the flow between them.
#include "relay.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "errors.h"
#include "home_names.h"
#include "protocol.h"
#include "quorlin/binder.h"
#include "quorlin/text_output.h"
#include "unix_socket.h"

namespace quorlin::bridge {

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// Delivered bytes are reported in batches, not frame by frame.
constexpr uint64_t kCreditBatch = kChannelWindow / 4;
// What one channel's frames may add up to at this end before its reader
// has taken them: a far end that sends more ignores the window.
constexpr uint64_t kMaxUndelivered = kChannelWindow + sizeof(ipc::FrameHeader) + kMaxBody;
constexpr uint32_t kLastChannelId = 0xfffffffe;
constexpr std::chrono::milliseconds kListenerPause{50};
// The pause before the manager's connection for a channel is tried again,
// while its backlog is full, grows from the first to the last.
constexpr std::chrono::milliseconds kFirstConnectPause{5};
constexpr std::chrono::milliseconds kLastConnectPause{200};

uint64_t frameBytes(size_t payloadSize) {
    return sizeof(ipc::FrameHeader) + payloadSize;
}

// Frames of the manager's protocol whose every descriptor is a connection.
bool carriesOnlyConnections(ipc::FrameType type) {
    switch (type) {
        case ipc::FrameType::kLookupReply:
        case ipc::FrameType::kIncoming:
        case ipc::FrameType::kIncomingBatch:
        case ipc::FrameType::kLookupBatchReply:
        case ipc::FrameType::kIncomingShared:
        case ipc::FrameType::kLookupSharedReply:
        case ipc::FrameType::kAttach:
            return true;
        default:
            return false;
    }
}

// The kinds of a call's or reply's objects, from its parcel's object
// entries; false when its descriptors do not match them. A reply's objects
// handed by number travel as bytes and stay numbers on the far side: they
// name objects on the same connection, which the channel carries whole.
bool objectKinds(const ipc::Frame& frame, std::vector<ParcelObject::Kind>* kinds) {
    ipc::HandedRecords handed;
    size_t returns = 0;  // a call's return connection, which is no parcel object
    if (frame.type == ipc::FrameType::kReply) {
        ipc::ReplyLayout layout;
        if (!ipc::readReplyLayout(frame, &layout)) {
            return false;
        }
        handed = layout.handed;
    } else {
        ipc::CallLayout layout;
        if (!ipc::readCallLayout(frame, &layout)) {
            return false;
        }
        handed = layout.handed;
        returns = (layout.header.flags & ipc::kFlagBringsReturn) != 0 ? 1 : 0;
    }
    const size_t prefix = handed.parcelOffset;
    return Parcel::objectKindsOf(frame.payload + prefix, frame.size - prefix, kinds) == OK &&
           kinds->size() + returns == frame.fds.size() + handed.count;
}

// The manager's answers to lookups: it made each connection they carry,
// and named the far end after the service the name is registered by.
bool isLookupAnswer(ipc::FrameType type) {
    return type == ipc::FrameType::kLookupReply || type == ipc::FrameType::kLookupBatchReply ||
           type == ipc::FrameType::kLookupSharedReply;
}

bool isIncoming(uint16_t type) {
    return type == static_cast<uint16_t>(ipc::FrameType::kIncoming) ||
           type == static_cast<uint16_t>(ipc::FrameType::kIncomingBatch) ||
           type == static_cast<uint16_t>(ipc::FrameType::kIncomingShared);
}

// The objects a call or reply hands by number; false when its layout is
// not one its receiver takes.
bool handedRecords(const ipc::Frame& frame, ipc::HandedRecords* handed) {
    if (frame.type == ipc::FrameType::kReply) {
        ipc::ReplyLayout layout;
        if (!ipc::readReplyLayout(frame, &layout)) {
            return false;
        }
        *handed = layout.handed;
        return true;
    }
    ipc::CallLayout layout;
    if (!ipc::readCallLayout(frame, &layout)) {
        return false;
    }
    *handed = layout.handed;
    return true;
}

bool isTwoWayCall(const ipc::Frame& frame) {
    if (frame.type != ipc::FrameType::kTransaction || frame.size < ipc::kCallPrefixSize) {
        return false;
    }
    ipc::CallHeader header;
    std::memcpy(&header, frame.payload, sizeof(header));
    return (header.flags & FLAG_ONEWAY) == 0;
}

}  // namespace

struct Relay::Channel {
    Channel(uint32_t id, ipc::UniqueFd socket)
        : id(id), connection(std::move(socket), ipc::kMaxPeerPayload) {}

    uint32_t id;
    ipc::Connection connection;
    // Who serves the far end of the socket, when it came to this bridge
    // with a name: the replies read from it hand that process's objects.
    FarEnd farEnd;
    // Who serves the return connection the last call that brought one
    // brought: the calls read from it hand that process's objects.
    FarEnd returnEnd;
    bool toManager = false;  // a connection of this bridge's to its manager
    pid_t client = 0;        // the process that connected to the listener
    uint64_t sent = 0;       // bytes of this end's frames sent over the stream
    uint64_t acked = 0;      // of those, reported delivered by the far end
    uint64_t accepted = 0;   // bytes of the far end's frames given to the socket
    uint64_t credited = 0;   // of those, reported delivered
    bool hungUp = false;     // the socket hung up while it was not read
    bool paused = false;     // not read, for the window or the transport
    bool farClosed = false;  // the far end is gone: close once flushed
};

struct Relay::PendingOpen {
    struct Held {
        ipc::FrameType type;
        std::vector<uint8_t> payload;
        std::vector<ipc::UniqueFd> fds;
    };
    std::vector<Held> held;
    uint64_t heldBytes = 0;  // counted against the channel's window
    std::chrono::milliseconds pause = kFirstConnectPause;
};

Relay::Relay(Options options)
    : mOptions(std::move(options)),
      mOwnPid(getpid()),
      mNextOwnId(mOptions.role == Role::kListeningSide ? 1 : 2) {
    appendHello(&mOut);
    mIn.resize(kReadChunk);
}

Relay::~Relay() = default;

namespace {

bool isSocket(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// A socket end of the stream is used as found, each read and write asked
// not to wait (MSG_DONTWAIT): its description may be shared with whoever
// started the bridge, who must not find it non-blocking. Any other end is
// the bridge's own (see Options) and is made non-blocking.
bool readyStreamEnd(int fd, bool* socket) {
    *socket = isSocket(fd);
    return *socket || ipc::setNonBlocking(fd) == OK;
}

}  // namespace

int Relay::run() {
    if (!mIdentity.valid()) {
        aerr << "quorlin-bridge: cannot draw a secret: " << std::strerror(errno) << endl;
        return 1;
    }
    if (mLoop.status() != OK || !readyStreamEnd(mOptions.input, &mInputIsSocket) ||
        !readyStreamEnd(mOptions.output, &mOutputIsSocket) ||
        mLoop.add(mOptions.input, EPOLLIN, [this](uint32_t events) { onInput(events); }) != OK) {
        aerr << "quorlin-bridge: cannot watch the stream: " << std::strerror(errno) << endl;
        return 1;
    }
    if (mOptions.input != mOptions.output &&
        mLoop.add(mOptions.output, 0, [this](uint32_t events) { onOutputReady(events); }) != OK) {
        aerr << "quorlin-bridge: cannot watch the stream: " << std::strerror(errno) << endl;
        return 1;
    }
    if (mOptions.listener.valid() &&
        mLoop.add(mOptions.listener.get(), EPOLLIN,
                  [this](uint32_t events) { onListener(events); }) != OK) {
        aerr << "quorlin-bridge: cannot watch the listening socket: " << std::strerror(errno)
             << endl;
        return 1;
    }
    flushStream();
    // Once greeted, the listening side stays up after the stream ends,
    // turning callers away, until a signal ends it; the other side ends
    // with the stream, and so does either before the greeting.
    while (!mEnded || (mOptions.role == Role::kListeningSide && mGreeted)) {
        mLoop.runOnce(-1);
        flushStream();
    }
    return mExitStatus;
}

// ---- The stream ----

void Relay::onInput(uint32_t events) {
    if (mOptions.input == mOptions.output && (events & EPOLLOUT) != 0) {
        onOutputReady(events);
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !mEnded) {
        readStream();
    }
}

void Relay::onOutputReady(uint32_t events) {
    if ((events & EPOLLOUT) != 0) {
        flushStream();
    }
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 && mOptions.input != mOptions.output) {
        streamClosed();  // nobody reads the stream any more
    }
}

bool Relay::readStream() {
    makeInputRoom();
    uint8_t* const room = mIn.data() + mInEnd;
    const size_t roomSize = mIn.size() - mInEnd;
    const ssize_t got = mInputIsSocket ? recv(mOptions.input, room, roomSize, MSG_DONTWAIT)
                                       : read(mOptions.input, room, roomSize);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (got <= 0) {
        streamClosed();
        return false;
    }
    mInEnd += static_cast<size_t>(got);
    while (mInEnd - mInStart >= kHeaderSize) {
        const uint8_t* start = mIn.data() + mInStart;
        MessageHeader header;
        std::string problem;
        if (!parseHeader(start, &header, &problem)) {
            return corrupt(mGreeted ? problem : "the other end is not a quorlin bridge");
        }
        if (mInEnd - mInStart < kHeaderSize + header.size) {
            mInNeeded = kHeaderSize + header.size;
            break;
        }
        mInStart += kHeaderSize + header.size;
        if (!handleMessage(header, start + kHeaderSize)) {
            return false;
        }
    }
    return true;
}

// Room for the next read: the partial message moves to the front, and the
// buffer grows only as far as the message being read needs, never past the
// largest a peer may send.
void Relay::makeInputRoom() {
    const size_t kept = mInEnd - mInStart;
    if (kept == 0) {
        mInStart = mInEnd = 0;
        mInNeeded = 0;
        if (mIn.size() > kReadChunk) {
            mIn = std::vector<uint8_t>(kReadChunk);  // a large message has gone
        }
    } else if (mInStart > 0 && mIn.size() - mInEnd < kReadChunk / 4) {
        std::memmove(mIn.data(), mIn.data() + mInStart, kept);
        mInStart = 0;
        mInEnd = kept;
    }
    const size_t wanted = std::max(kReadChunk, mInNeeded);
    if (mIn.size() - mInStart < wanted) {
        mIn.resize(mInStart + wanted);
    } else if (mIn.size() == mInEnd) {
        mIn.resize(mIn.size() + kReadChunk);
    }
}

bool Relay::handleMessage(const MessageHeader& header, const uint8_t* body) {
    if (!mGreeted) {
        if (header.kind != MessageKind::kHello) {
            return corrupt("the other end is not a quorlin bridge");
        }
        return handleHello(body, header.size);
    }
    switch (header.kind) {
        case MessageKind::kHello:
            return corrupt("a second hello");
        case MessageKind::kOpen:
            if (mOptions.role != Role::kManagerSide) {
                return corrupt("the other end asked to open a channel here");
            }
            if (header.channel <= mLastFarId || header.channel % 2 == mNextOwnId % 2) {
                return corrupt("a channel number out of order");
            }
            mLastFarId = header.channel;
            handleOpen(header.channel);
            return true;
        case MessageKind::kFrame:
            return handleFrame(header, body);
        case MessageKind::kCredit:
            handleCredit(header.channel, readU32(body));
            return !mEnded;
        case MessageKind::kClose:
            handleClose(header.channel);
            return true;
    }
    return true;
}

bool Relay::handleHello(const uint8_t* body, size_t size) {
    Hello hello;
    std::string problem;
    if (!parseHello(body, size, &hello, &problem)) {
        return corrupt(problem);
    }
    if (hello.version != kProtocolVersion) {
        aerr << "quorlin-bridge: version mismatch: this end speaks version " << kProtocolVersion
             << ", the other end version " << hello.version << endl;
        transportEnded("");
        mExitStatus = 1;
        return false;
    }
    if (hello.payloadOrder != hostByteOrder()) {
        aerr << "quorlin-bridge: byte order mismatch: this end is "
             << byteOrderName(hostByteOrder()) << ", the other end "
             << byteOrderName(hello.payloadOrder) << endl;
        transportEnded("");
        mExitStatus = 1;
        return false;
    }
    mGreeted = true;
    if (mOptions.onReady) {
        mOptions.onReady();
    }
    return true;
}

void Relay::queueControl(MessageKind kind, uint32_t id) {
    appendHeader({0, id, kind, 0, 0}, &mOut);
}

size_t Relay::queueFrame(uint32_t id, const ipc::Frame& frame,
                         const std::vector<NewChannel>& made) {
    const MessageHeader header{static_cast<uint32_t>(made.size() * kNewChannelSize + frame.size),
                               id, MessageKind::kFrame, static_cast<uint8_t>(made.size()),
                               static_cast<uint16_t>(frame.type)};
    appendHeader(header, &mOut);
    for (const NewChannel& each : made) {
        appendU32(each.id, &mOut);
        appendU64(each.token, &mOut);
    }
    const size_t payload = mOut.size();
    mOut.insert(mOut.end(), frame.payload, frame.payload + frame.size);
    return payload;
}

void Relay::flushStream() {
    while (!mEnded && mOutStart < mOut.size()) {
        const uint8_t* const pending = mOut.data() + mOutStart;
        const size_t pendingSize = mOut.size() - mOutStart;
        const ssize_t wrote = mOutputIsSocket ? send(mOptions.output, pending, pendingSize,
                                                     MSG_DONTWAIT | MSG_NOSIGNAL)
                                              : write(mOptions.output, pending, pendingSize);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && errno == EAGAIN) {
            break;
        }
        if (wrote <= 0) {
            streamClosed();
            return;
        }
        mOutStart += static_cast<size_t>(wrote);
    }
    if (mEnded) {
        return;
    }
    if (mOutStart == mOut.size()) {
        mOut.clear();
        mOutStart = 0;
    } else if (mOutStart > mOut.size() / 2) {
        mOut.erase(mOut.begin(), mOut.begin() + static_cast<ptrdiff_t>(mOutStart));
        mOutStart = 0;
    }
    const bool waiting = !mOut.empty();
    if (waiting != mWaitingToWrite) {
        mWaitingToWrite = waiting;
        const uint32_t readInterest = mOptions.input == mOptions.output ? uint32_t{EPOLLIN} : 0u;
        mLoop.modify(mOptions.output, readInterest | (waiting ? uint32_t{EPOLLOUT} : 0u));
    }
    const size_t backlog = mOut.size() - mOutStart;
    if (!mBacklogged && backlog > kMaxTransportBacklog) {
        mBacklogged = true;
    } else if (mBacklogged && backlog <= kMaxTransportBacklog / 2) {
        mBacklogged = false;
        resumeChannels();
    }
}

void Relay::transportEnded(const std::string& problem) {
    if (mEnded) {
        return;
    }
    mEnded = true;
    if (!problem.empty()) {
        aerr << "quorlin-bridge: " << problem << endl;
        mExitStatus = 1;
    }
    if (mOptions.role == Role::kListeningSide && mGreeted) {
        aerr << "quorlin-bridge: the other end has gone; from now on this manager answers nothing"
             << endl;
    }
    mLoop.remove(mOptions.input);
    mLoop.remove(mOptions.output);
    // Every connection that crossed fails at once: its holders see the
    // hang-up, calls waiting on it get DEAD_OBJECT, death notices fire.
    mChannels.clear();
    mPending.clear();
    mOut.clear();
    mOutStart = 0;
}

void Relay::streamClosed() {
    transportEnded(mGreeted ? "" : "the other end closed the stream before it greeted");
}

bool Relay::corrupt(const std::string& problem) {
    transportEnded("corrupt stream: " + problem);
    return false;
}

// ---- Messages from the far end ----

void Relay::handleOpen(uint32_t id) {
    if (channelCount() >= mOptions.maxChannels) {
        reportManagerProblem(LIMIT_EXCEEDED);
        queueControl(MessageKind::kClose, id);
        return;
    }
    mPending.emplace(id, PendingOpen());
    connectPending(id);
}

// The connect never waits on the loop's one thread: a manager that does not
// accept (its backlog full) would hold up every other channel. The channel
// waits instead, holding what comes for it, and the connect is made again
// after a pause.
void Relay::connectPending(uint32_t id) {
    const auto found = mPending.find(id);
    if (found == mPending.end()) {
        return;  // closed by the far end meanwhile, or the stream has ended
    }
    ipc::UniqueFd socket;
    uid_t managerUid = 0;
    const status_t status = ipc::connectToManager(mOptions.managerPath, &socket, &managerUid,
                                                  ipc::ConnectWait::kNoWait);
    if (status == WOULD_BLOCK) {
        PendingOpen& pending = found->second;
        mLoop.after(pending.pause, [this, id] { connectPending(id); });
        pending.pause = std::min(pending.pause * 2, kLastConnectPause);
        return;
    }
    PendingOpen pending = std::move(found->second);
    mPending.erase(found);
    Channel* channel = status == OK ? addChannel(id, std::move(socket)) : nullptr;
    if (channel == nullptr) {
        reportManagerProblem(status);
        queueControl(MessageKind::kClose, id);
        return;
    }
    channel->toManager = true;
    for (PendingOpen::Held& held : pending.held) {
        deliverFrame(*channel, held.type, held.payload.data(), held.payload.size(),
                     std::move(held.fds));
        if (mChannels.count(id) == 0) {
            return;  // a failed send closed it
        }
    }
}

bool Relay::holdFrame(PendingOpen& pending, const MessageHeader& header, const uint8_t* payload,
                      std::vector<ipc::UniqueFd> passed) {
    const size_t size = header.size - kNewChannelSize * header.newChannels;
    pending.heldBytes += frameBytes(size);
    if (pending.heldBytes > kMaxUndelivered) {
        return corrupt("a channel's frames past its window");
    }
    pending.held.push_back({static_cast<ipc::FrameType>(header.frameType),
                            std::vector<uint8_t>(payload, payload + size), std::move(passed)});
    return true;
}

void Relay::reportManagerProblem(status_t status) {
    const std::string problem = statusName(status);
    if (problem != mManagerProblem) {
        mManagerProblem = problem;
        aerr << "quorlin-bridge: cannot reach the service manager at " << mOptions.managerPath
             << ": " << problem << endl;
    }
}

bool Relay::handleFrame(const MessageHeader& header, const uint8_t* body) {
    // parseHeader checked that the body holds every new channel.
    std::vector<uint32_t> newIds(header.newChannels);
    std::vector<uint64_t> tokens(header.newChannels);
    for (size_t i = 0; i < newIds.size(); ++i) {
        newIds[i] = readU32(body + kNewChannelSize * i);
        tokens[i] = readU64(body + kNewChannelSize * i + 4);
        if (newIds[i] <= mLastFarId || newIds[i] % 2 == mNextOwnId % 2) {
            return corrupt("a channel number out of order");
        }
        mLastFarId = newIds[i];
    }
    const auto found = mChannels.find(header.channel);
    const auto pending = mPending.find(header.channel);
    if (pending == mPending.end() && (found == mChannels.end() || found->second->farClosed)) {
        // Closed here while the frame was on its way: so are its channels.
        for (const uint32_t id : newIds) {
            queueControl(MessageKind::kClose, id);
        }
        return true;
    }
    // The process a service's new callers' connections go to: the one
    // that connected here to register it, as the manager vouches for a
    // service's pid at home.
    const pid_t service =
        pending == mPending.end() && isIncoming(header.frameType) ? found->second->client : 0;
    std::vector<ipc::UniqueFd> passed;
    for (size_t i = 0; i < newIds.size(); ++i) {
        const uint32_t id = newIds[i];
        int pair[2];
        Channel* made = nullptr;
        if (channelCount() < mOptions.maxChannels &&
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            ipc::UniqueFd kept(pair[0]);
            passed.emplace_back(pair[1]);
            // A service reads its callers' identity from each frame.
            if (isIncoming(header.frameType)) {
                ipc::enablePassCredentials(pair[1]);
            }
            // The end kept is named after what the far end says the
            // connection leads to; the kernel says this bridge made the
            // pair, so the process that gets the other end believes it.
            // One left unnamed (no token, or a bind that failed) just has
            // no identity.
            if (tokens[i] != 0) {
                ipc::bindHomeName(kept.get(), ipc::HomeName{mOwnPid, tokens[i]});
            }
            if (ipc::setNonBlocking(kept.get()) == OK) {
                made = addChannel(id, std::move(kept));
            }
            if (made != nullptr && service != 0) {
                made->farEnd = FarEnd{true, service, 0};
            }
        }
        if (made == nullptr) {
            // No room for this connection: the frame cannot be delivered
            // whole, so the channel it came on ends with all it carried.
            for (const uint32_t each : newIds) {
                if (mChannels.count(each) != 0) {
                    closeChannel(each, true);
                } else {
                    queueControl(MessageKind::kClose, each);
                }
            }
            if (pending != mPending.end()) {
                mPending.erase(pending);
                queueControl(MessageKind::kClose, header.channel);
            } else {
                closeChannel(header.channel, true);
            }
            return true;
        }
    }
    const uint8_t* payload = body + kNewChannelSize * newIds.size();
    if (pending != mPending.end()) {
        return holdFrame(pending->second, header, payload, std::move(passed));
    }
    deliverFrame(*found->second, static_cast<ipc::FrameType>(header.frameType), payload,
                 header.size - kNewChannelSize * header.newChannels, std::move(passed));
    return !mEnded;
}

void Relay::deliverFrame(Channel& channel, ipc::FrameType type, const uint8_t* payload, size_t size,
                         std::vector<ipc::UniqueFd> passed) {
    channel.accepted += frameBytes(size);
    if (channel.accepted - channel.credited > kMaxUndelivered) {
        corrupt("a channel's frames past its window");
        return;
    }
    if (type == ipc::FrameType::kIntroduce) {
        // Written here, it would come under this bridge's pid, and a far
        // process could prove any name of this bridge's (a token anyone
        // may read) true with it. Dropped, as delivered.
        creditDelivered(channel);
        return;
    }
    if (!channel.connection.send(type, {{payload, size}}, std::move(passed))) {
        closeChannel(channel.id, true);
        return;
    }
    creditDelivered(channel);
}

void Relay::creditDelivered(Channel& channel) {
    const uint64_t delivered = channel.accepted - channel.connection.output().queuedBytes();
    if (delivered - channel.credited >= kCreditBatch) {
        appendHeader({4, channel.id, MessageKind::kCredit, 0, 0}, &mOut);
        appendU32(static_cast<uint32_t>(delivered - channel.credited), &mOut);
        channel.credited = delivered;
    }
}

void Relay::handleCredit(uint32_t id, uint32_t bytes) {
    const auto found = mChannels.find(id);
    if (found == mChannels.end()) {
        return;  // closed here meanwhile
    }
    Channel& channel = *found->second;
    channel.acked += bytes;
    if (channel.acked > channel.sent) {
        corrupt("credit for bytes never sent");
        return;
    }
    updateReading(channel);
}

void Relay::handleClose(uint32_t id) {
    // What was held for a channel still waiting for the manager goes with
    // it: the manager never saw the connection.
    if (mPending.erase(id) != 0) {
        return;
    }
    const auto found = mChannels.find(id);
    if (found == mChannels.end()) {
        return;  // both ends closed at once
    }
    Channel& channel = *found->second;
    channel.farClosed = true;
    if (channel.connection.output().empty()) {
        closeChannel(id, false);
    } else {
        // Deliver what came before the close, then hang up.
        channel.connection.setReading(false);
    }
}

// ---- Channels ----

Relay::Channel* Relay::addChannel(uint32_t id, ipc::UniqueFd socket) {
    auto channel = std::make_unique<Channel>(id, std::move(socket));
    // A socket that has SO_PASSCRED set sends credentials with every read;
    // the receiver takes them rather than let them crowd out descriptors.
    channel->connection.input().passCredentials();
    if (channel->connection.attach(
            &mLoop, [this, id](uint32_t events) { onChannelEvent(id, events); }) != OK) {
        return nullptr;
    }
    Channel* raw = channel.get();
    mChannels[id] = std::move(channel);
    return raw;
}

void Relay::closeChannel(uint32_t id, bool tellFarEnd) {
    if (mChannels.erase(id) != 0 && tellFarEnd) {
        queueControl(MessageKind::kClose, id);
    }
}

void Relay::onChannelEvent(uint32_t id, uint32_t events) {
    const auto found = mChannels.find(id);
    if (found == mChannels.end()) {
        return;
    }
    Channel& channel = *found->second;
    if ((events & EPOLLOUT) != 0 || (channel.farClosed && (events & (EPOLLHUP | EPOLLERR)))) {
        if (channel.connection.flush() != OK && channel.connection.output().broken()) {
            closeChannel(id, !channel.farClosed);
            return;
        }
        if (channel.farClosed && channel.connection.output().empty()) {
            closeChannel(id, false);
            return;
        }
        creditDelivered(channel);
    }
    if (channel.farClosed) {
        return;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        if (!mayRead(channel)) {
            // Not read now; a hang-up would be reported without end, so
            // stop watching until the window opens again.
            channel.hungUp = (events & (EPOLLHUP | EPOLLERR)) != 0;
            updateReading(channel);
            return;
        }
        readChannel(channel);
    }
}

bool Relay::mayRead(const Channel& channel) const {
    return !mEnded && !mBacklogged && !channel.farClosed &&
           channel.sent - channel.acked < kChannelWindow;
}

void Relay::updateReading(Channel& channel) {
    const bool reading = mayRead(channel);
    const bool resumed = reading && channel.paused;
    channel.paused = !reading;
    if (channel.hungUp) {
        if (!reading) {
            channel.connection.detach();
            return;
        }
        channel.hungUp = false;
        channel.connection.attach(
            &mLoop, [this, id = channel.id](uint32_t events) { onChannelEvent(id, events); });
        channel.connection.flush();
    }
    if (reading != channel.connection.reading()) {
        channel.connection.setReading(reading);
    }
    // Whole frames read before the pause wait for no event: go on with them.
    // Only on resuming: a frame still arriving in pieces is read when the
    // rest comes, not looked at again and again.
    if (resumed && channel.connection.input().pending() > 0) {
        const uint32_t id = channel.id;
        mLoop.post([this, id] {
            const auto found = mChannels.find(id);
            if (found != mChannels.end() && mayRead(*found->second)) {
                readChannel(*found->second);
            }
        });
    }
}

void Relay::resumeChannels() {
    std::vector<uint32_t> ids;
    ids.reserve(mChannels.size());
    for (const auto& [id, channel] : mChannels) {
        ids.push_back(id);
    }
    for (const uint32_t id : ids) {
        const auto found = mChannels.find(id);
        if (found != mChannels.end()) {
            updateReading(*found->second);
        }
    }
}

void Relay::readChannel(Channel& channel) {
    const status_t received = channel.connection.receive();
    if (received != OK && received != WOULD_BLOCK && channel.connection.input().pending() == 0) {
        closeChannel(channel.id, true);
        return;
    }
    const uint32_t id = channel.id;
    bool drained = false;
    while (mayRead(channel)) {
        ipc::Frame frame;
        const status_t next = channel.connection.next(&frame);
        if (next == NOT_ENOUGH_DATA) {
            drained = true;
            break;
        }
        if (next != OK || !forwardFrame(channel, frame)) {
            closeChannel(id, true);
            return;
        }
        if (mChannels.count(id) == 0) {
            return;
        }
    }
    if (received != OK && received != WOULD_BLOCK) {
        if (drained) {
            closeChannel(id, true);  // the peer is gone: what it sent has crossed
            return;
        }
        channel.hungUp = true;  // the rest crosses once the window opens
    }
    updateReading(channel);
}

// False for a frame that breaks the protocol: its channel is closed.
bool Relay::forwardFrame(Channel& channel, ipc::Frame& frame) {
    if (frame.descriptorsLost) {
        return false;
    }
    if (frame.type == ipc::FrameType::kIntroduce) {
        // It proves a name by its writer's pid, which does not cross: the
        // far end would not take it, and does not deliver it.
        return frame.fds.empty();
    }
    bool onlyConnections = carriesOnlyConnections(frame.type);
    if (!frame.fds.empty() && !onlyConnections) {
        std::vector<ParcelObject::Kind> kinds;
        if ((frame.type != ipc::FrameType::kTransaction && frame.type != ipc::FrameType::kReply) ||
            !objectKinds(frame, &kinds)) {
            return false;
        }
        if (std::count(kinds.begin(), kinds.end(), ParcelObject::Kind::kFileDescriptor) > 0) {
            return refuseDescriptors(channel, frame);
        }
    }
    for (const ipc::UniqueFd& fd : frame.fds) {
        if (!ipc::isUnixStreamSocket(fd.get())) {
            return false;
        }
    }
    if (channelCount() + frame.fds.size() > mOptions.maxChannels) {
        return false;
    }
    ipc::HandedRecords handed;
    if ((frame.type == ipc::FrameType::kReply || frame.type == ipc::FrameType::kTransaction) &&
        !handedRecords(frame, &handed)) {
        return false;  // its receiver would refuse it
    }
    std::vector<NewChannel> made;
    FarEnd end;
    for (ipc::UniqueFd& fd : frame.fds) {
        const uint32_t id = nextChannelId();
        uint64_t cookie = 0;
        end = farEndOf(channel, frame.type, fd.get(), &cookie);
        Channel* added = nullptr;
        if (id == 0 || ipc::setNonBlocking(fd.get()) != OK ||
            (added = addChannel(id, std::move(fd))) == nullptr) {
            for (const NewChannel& each : made) {
                closeChannel(each.id, false);
            }
            return false;
        }
        added->farEnd = end;
        made.push_back({id, end.known ? mIdentity.token(end, cookie) : 0});
    }
    const FarEnd* hander = &channel.farEnd;  // a reply's objects are its sender's
    if (frame.type == ipc::FrameType::kTransaction) {
        ipc::CallHeader call;
        std::memcpy(&call, frame.payload, sizeof(call));
        if (!made.empty() && (call.flags & ipc::kFlagBringsReturn) != 0) {
            channel.returnEnd = end;  // the last descriptor is the return connection
        }
        // A call's are the caller's, numbered on its return connection.
        hander = &channel.returnEnd;
    }
    const size_t payload = queueFrame(channel.id, frame, made);
    channel.sent += frameBytes(frame.size);
    if (frame.type == ipc::FrameType::kRegister && channel.client != 0) {
        renameRegistration(channel, frame, payload);
    }
    renameHanded(*hander, frame, handed, payload);
    return true;
}

FarEnd Relay::farEndOf(const Channel& channel, ipc::FrameType type, int socket,
                       uint64_t* cookie) const {
    ipc::HomeName home;
    if (!ipc::peerHomeName(socket, &home)) {
        return {};
    }
    *cookie = home.cookie;
    const pid_t maker = ipc::connectionMaker(socket);
    // The same rules as a process's own (proxy_table.cpp): a name is
    // vouched for when the manager made the connection, or when the kernel
    // says the named process did; else it is only claimed, and names
    // nothing but what its claimer claims.
    if ((channel.toManager && isLookupAnswer(type)) || maker == home.pid) {
        return {true, home.pid, 0};
    }
    if (maker == 0) {
        return {};
    }
    return {true, home.pid, maker};
}

// A process keys the objects handed to it by number by the cookie and the
// pid of the connection's far end, and through this bridge that pid is
// the far bridge's, whoever handed them: so the cookie crosses as the
// token of the object as its hander's far end names it, the same token a
// connection to that object crosses with. A cookie serves identity alone:
// calls and releases name an object by its number.
void Relay::renameHanded(const FarEnd& hander, const ipc::Frame& frame,
                         const ipc::HandedRecords& handed, size_t payload) {
    if (handed.count == 0) {
        return;
    }
    const size_t first = payload + static_cast<size_t>(handed.first - frame.payload);
    for (size_t i = 0; i < handed.count; ++i) {
        const ipc::HandedObject record = handed.at(i);
        const uint64_t token =
            hander.known ? mIdentity.token(hander, record.cookie) : mIdentity.fresh();
        std::memcpy(mOut.data() + first + i * sizeof(ipc::HandedObject) +
                        offsetof(ipc::HandedObject, cookie),
                    &token, sizeof(token));
    }
}

// A service's registration names its object's cookie, which the far
// manager names its callers' connections after, with this bridge's pid
// there: the cookie crosses as the token of that object, as the process
// that connected here names it, so that no process here can name a
// connection there after another identity's token.
void Relay::renameRegistration(const Channel& channel, const ipc::Frame& frame, size_t payload) {
    Parcel request;
    String16 name;
    int64_t cookie = 0;
    if (ipc::payloadParcel(frame, &request) != OK || request.readString16(&name) != OK ||
        request.atEnd() || request.readInt64(&cookie) != OK || !request.atEnd() || cookie == 0) {
        return;  // no cookie, or a request the far manager refuses
    }
    Parcel renamed;
    renamed.writeString16(name);
    renamed.writeInt64(static_cast<int64_t>(
        mIdentity.token({true, channel.client, 0}, static_cast<uint64_t>(cookie))));
    if (renamed.dataSize() == frame.size) {
        std::memcpy(mOut.data() + payload, renamed.data(), renamed.dataSize());
    }
}

// A file descriptor cannot leave its host. A reply that carries one
// arrives as a failed reply to the same call; a call that carries one is
// answered here, by its id.
bool Relay::refuseDescriptors(Channel& channel, const ipc::Frame& frame) {
    if (frame.type == ipc::FrameType::kReply) {
        ipc::ReplyHeader refusal;
        std::memcpy(&refusal, frame.payload, sizeof(refusal));
        // What the reply handed by number is let go of here, as its
        // caller never gets it.
        if (!releaseHanded(channel, frame)) {
            return false;
        }
        refusal.status = INVALID_OPERATION;
        refusal.handed = 0;
        ipc::Frame refused;
        refused.type = ipc::FrameType::kReply;
        refused.payload = reinterpret_cast<const uint8_t*>(&refusal);
        refused.size = sizeof(refusal);
        queueFrame(channel.id, refused, {});  // it hands nothing
        channel.sent += frameBytes(refused.size);
        return true;
    }
    if (frame.size < ipc::kCallPrefixSize) {
        return false;
    }
    ipc::CallHeader call;
    std::memcpy(&call, frame.payload, sizeof(call));
    if (!isTwoWayCall(frame)) {
        // Dropped, but reported run: its sender's room for that object
        // comes back.
        const ipc::OneWayRun run{call.object, 1};
        return channel.connection.send(ipc::FrameType::kOneWayRun, {{&run, sizeof(run)}});
    }
    const ipc::ReplyHeader refusal{call.callId, INVALID_OPERATION, 0};
    return channel.connection.send(ipc::FrameType::kReply, {{&refusal, sizeof(refusal)}});
}

bool Relay::releaseHanded(Channel& channel, const ipc::Frame& frame) {
    ipc::ReplyLayout layout;
    if (!ipc::readReplyLayout(frame, &layout)) {
        return false;
    }
    std::vector<ipc::ReleasedObject> released;
    for (size_t i = 0; i < layout.handed.count; ++i) {
        released.push_back({layout.handed.at(i).object, 1});
    }
    return released.empty() ||
           channel.connection.send(
               ipc::FrameType::kRelease,
               {{released.data(), released.size() * sizeof(ipc::ReleasedObject)}});
}

uint32_t Relay::nextChannelId() {
    if (mNextOwnId >= kLastChannelId) {
        return 0;
    }
    const uint32_t id = mNextOwnId;
    mNextOwnId += 2;
    return id;
}

void Relay::onListener(uint32_t /*events*/) {
    ipc::UniqueFd socket(
        accept4(mOptions.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket.valid() && errno != EAGAIN && errno != EINTR) {
        // Out of descriptors: the caller waits in the backlog a moment
        // rather than the loop spin on a listener it cannot serve.
        const int listener = mOptions.listener.get();
        mLoop.modify(listener, 0);
        mLoop.after(kListenerPause, [this, listener] { mLoop.modify(listener, EPOLLIN); });
        return;
    }
    if (!socket.valid() || mEnded || channelCount() >= mOptions.maxChannels) {
        return;  // turned away: closed at once
    }
    // Who connected, which the kernel says, names the services it
    // registers through the bridge.
    const pid_t client = ipc::connectionMaker(socket.get());
    if (client == 0) {
        return;
    }
    const uint32_t id = nextChannelId();
    Channel* channel = id == 0 ? nullptr : addChannel(id, std::move(socket));
    if (channel == nullptr) {
        return;
    }
    channel->client = client;
    queueControl(MessageKind::kOpen, id);
}

}  // namespace quorlin::bridge
