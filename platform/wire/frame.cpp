// Frames on a Unix stream socket: reassembly, queued writes, descriptors
// and credentials.
#include "frame.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "buffer_cache.h"
#include "errors.h"

namespace quorlin::ipc {

namespace {

constexpr size_t kInitialBuffer = 4096;
constexpr size_t kGrowthFactor = 8;
// What an idle connection keeps of a buffer grown for one large frame; the
// rest goes back to the cache or the allocator.
constexpr size_t kKeptBuffer = 16 * 1024;
// Reads that brought descriptors or came from another writer, still
// waiting for the frames that start in them. The kernel ends a read after
// the bytes that carried descriptors, so a well-behaved peer needs one per
// frame in the buffer; far more is a peer playing games.
constexpr size_t kMaxArrivals = 64;
constexpr size_t kMaxPieces = 4;

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Lays out header and payload pieces for one write; returns the piece count.
size_t framePieces(const FrameHeader& header, std::initializer_list<Bytes> payload,
                   iovec (&pieces)[kMaxPieces + 1]) {
    assert(payload.size() <= kMaxPieces);
    size_t count = 0;
    pieces[count++] = {const_cast<FrameHeader*>(&header), sizeof(header)};
    for (const Bytes& piece : payload) {
        if (piece.size > 0) {
            pieces[count++] = {const_cast<void*>(piece.data), piece.size};
        }
    }
    return count;
}

FrameHeader headerFor(FrameType type, std::initializer_list<Bytes> payload, size_t fdCount) {
    size_t size = 0;
    for (const Bytes& piece : payload) {
        size += piece.size;
    }
    return FrameHeader{static_cast<uint32_t>(size), static_cast<uint16_t>(type),
                       static_cast<uint16_t>(fdCount)};
}

// Drops the first `written` bytes from a list of pieces.
size_t skipWritten(iovec* pieces, size_t count, size_t written, size_t* first) {
    size_t index = *first;
    while (index < count && written >= pieces[index].iov_len) {
        written -= pieces[index].iov_len;
        ++index;
    }
    if (index < count) {
        pieces[index].iov_base = static_cast<uint8_t*>(pieces[index].iov_base) + written;
        pieces[index].iov_len -= written;
    }
    *first = index;
    return count - index;
}

std::vector<int> rawDescriptors(const std::vector<UniqueFd>& fds) {
    std::vector<int> raw;
    raw.reserve(fds.size());
    for (const UniqueFd& fd : fds) {
        raw.push_back(fd.get());
    }
    return raw;
}

bool sameWriter(const ucred& a, const ucred& b) {
    return a.pid == b.pid && a.uid == b.uid && a.gid == b.gid;
}

}  // namespace

// Only a buffer whose frames were all taken goes back to the cache: one
// that still holds part of a frame is freed. Callers that send most of a
// large call and never the rest (or are closed for what they sent) would
// otherwise fill the cache with buffers touched as far as they wrote, on
// top of what their user's quota allows; and a buffer outgrown by its frame
// is of a size that frame has just shown too small. Whole large frames go
// on as their parcels' buffers, which come back to the cache once used:
// those keep back-to-back large calls on pages already mapped.
void FrameReceiver::letGo(std::vector<uint8_t>&& buffer, bool holdsPartOfAFrame) {
    if (holdsPartOfAFrame) {
        std::vector<uint8_t> freed = std::move(buffer);
        return;
    }
    internal::giveBuffer(std::move(buffer));
}

FrameReceiver::~FrameReceiver() {
    letGo(std::move(mBuffer), pending() != 0);
}

void FrameReceiver::makeRoom() {
    if (mStart == mEnd) {
        mStart = mEnd = 0;
        if (mBuffer.size() > kKeptBuffer) {
            letGo(std::move(mBuffer), false);
            mBuffer = std::vector<uint8_t>();
        }
    } else if (mStart > 0 && (mEnd == mBuffer.size() || mStart >= mBuffer.size() / 2)) {
        std::memmove(mBuffer.data(), mBuffer.data() + mStart, mEnd - mStart);
        mEnd -= mStart;
        mStart = 0;
    }
    if (mEnd < mBuffer.size()) {
        return;
    }
    // Full: grow by a bounded factor of what has come, so that memory
    // follows the bytes that arrived (at most eight times them), never past
    // the frame in progress and one more header's room; few steps keep a
    // large frame from being read and copied in many small pieces.
    size_t wanted = std::max(kInitialBuffer, mBuffer.size() * kGrowthFactor);
    size_t frame = 0;
    if (pending() >= sizeof(FrameHeader)) {
        FrameHeader header;
        std::memcpy(&header, mBuffer.data() + mStart, sizeof(header));
        frame = sizeof(header) + std::min<size_t>(header.size, mMaxPayload);
        wanted = std::min(wanted, std::max(frame, pending() + kInitialBuffer));
    }
    wanted = std::max(wanted, mEnd + kInitialBuffer / 4);
    if (wanted < internal::kCachedBufferMinimum) {
        mBuffer.resize(wanted);
        return;
    }
    // A cached buffer that holds the whole frame spares it the next step,
    // and the buffer that step would outgrow.
    std::vector<uint8_t> larger = internal::takeBuffer(wanted, mStart + frame);
    larger.resize(std::max(wanted, larger.capacity()));
    std::memcpy(larger.data(), mBuffer.data(), mEnd);
    letGo(std::move(mBuffer), true);
    mBuffer = std::move(larger);
}

namespace {

// Room for what one read may bring besides bytes: the writer's credentials
// and a frame's descriptors.
struct ReadControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(ucred)) +
                                CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
};

void prepareRead(msghdr* message, iovec* space, ReadControl* control) {
    *message = msghdr{};
    message->msg_iov = space;
    message->msg_iovlen = 1;
    message->msg_control = control->bytes;
    message->msg_controllen = sizeof(control->bytes);
}

// What a read brought besides bytes. Takes ownership of every descriptor
// before anything else is looked at, so that none leaks whatever happens
// next.
struct ReadExtras {
    std::deque<UniqueFd> fds;
    ucred sender{};
    bool hasSender = false;
    bool truncated = false;
};

ReadExtras extrasOf(msghdr& message) {
    ReadExtras extras;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (header->cmsg_type == SCM_RIGHTS) {
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                extras.fds.emplace_back(passed);
            }
        } else if (header->cmsg_type == SCM_CREDENTIALS &&
                   header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&extras.sender, CMSG_DATA(header), sizeof(extras.sender));
            extras.hasSender = true;
        }
    }
    extras.truncated = (message.msg_flags & MSG_CTRUNC) != 0;
    return extras;
}

}  // namespace

status_t FrameReceiver::receive(int fd, bool wait) {
    makeRoom();
    iovec space{mBuffer.data() + mEnd, mBuffer.size() - mEnd};
    ReadControl control;
    msghdr message;
    prepareRead(&message, &space, &control);
    ssize_t received;
    do {
        received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return wouldBlock(errno) ? WOULD_BLOCK : DEAD_OBJECT;
    }
    ReadExtras extras = extrasOf(message);
    if (received == 0) {
        return DEAD_OBJECT;
    }
    return takeRead(static_cast<size_t>(received), std::move(extras.fds), extras.truncated,
                    extras.hasSender ? &extras.sender : nullptr);
}

status_t FrameReceiver::receiveUntilEmpty(int fd, bool* empty) {
    *empty = false;
    makeRoom();
    // The second read takes a frame header at most, to be put after what
    // the first brought: that it gets any says that more is waiting, and
    // that it gets none that the socket was empty, at no cost of a call of
    // its own. A header whole, because descriptors come with the read that
    // starts their frame, and a read that brings them must hold its header.
    constexpr size_t kSecondRead = sizeof(FrameHeader);
    const size_t room = mBuffer.size() - mEnd;
    if (room <= kSecondRead) {
        return receive(fd);
    }
    uint8_t after[kSecondRead];
    iovec spaces[2] = {{mBuffer.data() + mEnd, room - kSecondRead}, {after, kSecondRead}};
    ReadControl controls[2];
    mmsghdr reads[2]{};
    prepareRead(&reads[0].msg_hdr, &spaces[0], &controls[0]);
    prepareRead(&reads[1].msg_hdr, &spaces[1], &controls[1]);
    int count;
    do {
        count = recvmmsg(fd, reads, 2, MSG_CMSG_CLOEXEC | MSG_DONTWAIT, nullptr);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        if (wouldBlock(errno)) {
            *empty = true;
            return WOULD_BLOCK;
        }
        // A socket's error (a far end that went leaving bytes unread) is
        // reported here before the bytes that came ahead of it, and taken:
        // a plain read gets those bytes, the last call of a caller that
        // has gone, and then the end of the stream.
        return receive(fd);
    }
    ReadExtras first = extrasOf(reads[0].msg_hdr);
    ReadExtras second;
    if (count > 1) {
        second = extrasOf(reads[1].msg_hdr);
    }
    if (reads[0].msg_len == 0) {
        return DEAD_OBJECT;
    }
    if (const status_t status = takeRead(reads[0].msg_len, std::move(first.fds), first.truncated,
                                         first.hasSender ? &first.sender : nullptr);
        status != OK) {
        return status;
    }
    // One read only: the second found nothing waiting, or an error, which
    // the socket keeps for the next read. An error comes with a far end
    // that hangs up or fails, whose wake-up brings that next read.
    *empty = count == 1;
    if (count > 1 && reads[1].msg_len > 0) {
        // The first left room for it.
        std::memcpy(mBuffer.data() + mEnd, after, reads[1].msg_len);
        return takeRead(reads[1].msg_len, std::move(second.fds), second.truncated,
                        second.hasSender ? &second.sender : nullptr);
    }
    // The end of the stream right after the bytes: the next read finds it.
    return OK;
}

status_t FrameReceiver::takeRead(size_t received, std::deque<UniqueFd>&& fds, bool truncated,
                                 const ucred* sender) {
    const uint64_t begin = mStartOffset + pending();
    mEnd += received;
    return noteArrival(begin, received, std::move(fds), truncated,
                       mWantCredentials ? sender : nullptr);
}

status_t FrameReceiver::noteArrival(uint64_t begin, size_t size, std::deque<UniqueFd>&& fds,
                                    bool truncated, const ucred* sender) {
    const uint64_t end = begin + size;
    const bool plain = fds.empty() && !truncated;
    if (plain && sender == nullptr && !mWantCredentials) {
        return OK;  // nothing to remember about these bytes
    }
    if (plain && !mArrivals.empty()) {
        Arrival& last = mArrivals.back();
        const bool lastPlain = last.fds.empty() && !last.truncated;
        if (lastPlain && last.end == begin && last.hasSender == (sender != nullptr) &&
            (sender == nullptr || sameWriter(last.sender, *sender))) {
            last.end = end;
            return OK;
        }
    }
    Arrival arrival;
    arrival.begin = begin;
    arrival.end = end;
    arrival.fds = std::move(fds);
    arrival.truncated = truncated;
    if (sender != nullptr) {
        arrival.hasSender = true;
        arrival.sender = *sender;
    }
    mArrivals.push_back(std::move(arrival));
    if (mArrivals.size() > kMaxArrivals || unclaimedDescriptors() > kMaxFrameDescriptors) {
        return BAD_MESSAGE;
    }
    return OK;
}

size_t FrameReceiver::unclaimedDescriptors() const {
    size_t count = 0;
    for (const Arrival& arrival : mArrivals) {
        count += arrival.fds.size();
    }
    return count;
}

// Arrivals that end before `start` can hold nothing for the frame there or
// any later one: descriptors still in them came with no frame.
status_t FrameReceiver::dropPassedArrivals(uint64_t start) {
    while (!mArrivals.empty() && mArrivals.front().end <= start) {
        if (!mArrivals.front().fds.empty() || mArrivals.front().truncated) {
            return BAD_MESSAGE;
        }
        mArrivals.pop_front();
    }
    return OK;
}

status_t FrameReceiver::claimDescriptors(uint64_t start, size_t total, uint16_t count,
                                         Frame* frame) {
    if (const status_t status = dropPassedArrivals(start); status != OK) {
        return status;
    }
    // The arrival holding the frame's first byte is the first one left,
    // unless that byte came in a read with nothing to remember.
    Arrival* holder = nullptr;
    if (!mArrivals.empty() && mArrivals.front().begin <= start) {
        holder = &mArrivals.front();
    }
    frame->fds.clear();
    frame->descriptorsLost = false;
    frame->hasSender = holder != nullptr && holder->hasSender;
    frame->sender = frame->hasSender ? holder->sender : ucred{};
    if (count == 0) {
        // No later frame starts in the holder's bytes: its descriptors came
        // with this frame, which declares none.
        const bool stray = holder != nullptr && (!holder->fds.empty() || holder->truncated) &&
                           start + total >= holder->end;
        return stray ? BAD_MESSAGE : OK;
    }
    if (holder == nullptr || (holder->fds.size() != count && !holder->truncated) ||
        holder->fds.size() > count) {
        return BAD_MESSAGE;
    }
    frame->descriptorsLost = holder->fds.size() < count;
    while (!holder->fds.empty()) {
        frame->fds.push_back(std::move(holder->fds.front()));
        holder->fds.pop_front();
    }
    holder->truncated = false;  // accounted for: this frame knows what it lost
    return OK;
}

// With credentials asked for, every read is recorded, and reads from
// different writers never share a record (the kernel does not join their
// bytes in one read either).
bool FrameReceiver::oneWriter(uint64_t start, size_t total) const {
    const Arrival* first = nullptr;
    for (const Arrival& arrival : mArrivals) {
        if (arrival.begin >= start + total) {
            break;
        }
        if (arrival.end <= start) {
            continue;
        }
        if (first == nullptr) {
            first = &arrival;
        } else if (arrival.hasSender != first->hasSender ||
                   (arrival.hasSender && !sameWriter(arrival.sender, first->sender))) {
            return false;
        }
    }
    return true;
}

status_t FrameReceiver::next(Frame* frame) {
    if (pending() < sizeof(FrameHeader)) {
        // A sender writes a frame's header whole with its descriptors; ones
        // that came with less are held for nothing, and a peer could park
        // them there for as long as it likes.
        const status_t status = dropPassedArrivals(mStartOffset);
        if (status == OK && unclaimedDescriptors() > 0) {
            return BAD_MESSAGE;
        }
        return status == OK ? NOT_ENOUGH_DATA : status;
    }
    FrameHeader header;
    std::memcpy(&header, mBuffer.data() + mStart, sizeof(header));
    if (header.size > mMaxPayload) {
        return PARCEL_TOO_LARGE;
    }
    if (header.fdCount > kMaxFrameDescriptors) {
        return BAD_MESSAGE;
    }
    const size_t total = sizeof(header) + header.size;
    if (pending() < total) {
        // Descriptors that came with bytes inside this frame's body belong
        // to no frame: they are parked, and that is a breach now.
        if (const status_t status = dropPassedArrivals(mStartOffset); status != OK) {
            return status;
        }
        for (const Arrival& arrival : mArrivals) {
            if (arrival.begin > mStartOffset && !arrival.fds.empty() &&
                arrival.end <= mStartOffset + total) {
                return BAD_MESSAGE;
            }
        }
        return NOT_ENOUGH_DATA;
    }
    if (const status_t status = claimDescriptors(mStartOffset, total, header.fdCount, frame);
        status != OK) {
        return status;
    }
    frame->oneWriter = !mWantCredentials || oneWriter(mStartOffset, total);
    frame->type = static_cast<FrameType>(header.type);
    frame->payload = mBuffer.data() + mStart + sizeof(header);
    frame->size = header.size;
    mStart += total;
    mStartOffset += total;
    return OK;
}

ssize_t sendMessage(int socket, const iovec* pieces, size_t count, const int* fds, size_t fdCount,
                    int flags) {
    assert(fdCount <= kMaxFrameDescriptors);
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
    if (fdCount > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        std::memcpy(CMSG_DATA(header), fds, sizeof(int) * fdCount);
    }
    ssize_t written;
    do {
        written = sendmsg(socket, &message, flags | MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    return written;
}

bool FrameReceiver::releaseBuffer(const Frame& frame, std::vector<uint8_t>* buffer) {
    if (pending() != 0 || frame.size < internal::kCachedBufferMinimum) {
        return false;
    }
    mBuffer.resize(mEnd);
    *buffer = std::move(mBuffer);
    mBuffer = std::vector<uint8_t>();
    mStart = mEnd = 0;
    return true;
}

FrameSender::~FrameSender() {
    internal::giveBuffer(std::move(mBytes));
}

void FrameSender::fail(int error) {
    mBroken = true;
    internal::giveBuffer(std::move(mBytes));
    mFailure = statusFromErrno(error);
    if (mFailure == OK || mFailure == WOULD_BLOCK) {
        mFailure = DEAD_OBJECT;
    }
    mBytes = std::vector<uint8_t>();
    mHead = 0;
    mAttachments.clear();
    mQueuedDescriptors = 0;
}

bool FrameSender::send(int socket, FrameType type, std::initializer_list<Bytes> payload,
                       UniqueFd fd) {
    std::vector<UniqueFd> fds;
    if (fd.valid()) {
        fds.push_back(std::move(fd));
    }
    return send(socket, type, payload, std::move(fds));
}

bool FrameSender::send(int socket, FrameType type, std::initializer_list<Bytes> payload,
                       std::vector<UniqueFd> fds) {
    if (mBroken) {
        return false;  // the peer is gone: nothing more is kept for it
    }
    assert(fds.size() <= kMaxFrameDescriptors);
    const FrameHeader header = headerFor(type, payload, fds.size());
    iovec pieces[kMaxPieces + 1];
    const size_t count = framePieces(header, payload, pieces);
    const size_t total = sizeof(header) + header.size;
    size_t written = 0;
    if (empty()) {
        const std::vector<int> raw = rawDescriptors(fds);
        const ssize_t result =
            sendMessage(socket, pieces, count, raw.data(), raw.size(), MSG_DONTWAIT);
        if (result < 0 && !wouldBlock(errno)) {
            fail(errno);
            return false;
        }
        if (result > 0) {
            written = static_cast<size_t>(result);
            mWrittenDescriptors += fds.size();
            fds.clear();  // they went with the first byte
        }
        mBytes.clear();
        mHead = 0;
        mWritten += written;
        if (written == total) {
            return true;
        }
    }
    if (!fds.empty()) {
        mQueuedDescriptors += fds.size();
        mAttachments.push_back({mWritten + queuedBytes(), std::move(fds)});
    }
    size_t first = 0;
    const size_t left = skipWritten(pieces, count, written, &first);
    reserveQueue(total - written);
    for (size_t i = first; i < first + left; ++i) {
        const auto* bytes = static_cast<const uint8_t*>(pieces[i].iov_base);
        mBytes.insert(mBytes.end(), bytes, bytes + pieces[i].iov_len);
    }
    return true;
}

// A large reply that the socket did not take at once is queued in a buffer
// from the cache, whose pages are mapped already: fresh ones would
// cost a fault per page on every large call.
void FrameSender::reserveQueue(size_t extra) {
    const size_t needed = mBytes.size() + extra;
    if (needed <= mBytes.capacity() || needed < internal::kCachedBufferMinimum) {
        return;
    }
    std::vector<uint8_t> larger = internal::takeBuffer(std::max(needed, 2 * mBytes.capacity()));
    larger.assign(mBytes.begin(), mBytes.end());
    internal::giveBuffer(std::move(mBytes));
    mBytes = std::move(larger);
}

// One write of queued bytes: a frame's descriptors go alone with its first
// byte, so that no write carries two frames' descriptors.
status_t FrameSender::writeSome(int socket) {
    const bool withFds = !mAttachments.empty() && mAttachments.front().offset == mWritten;
    size_t length = queuedBytes();
    const size_t nextAttachment = withFds ? 1 : 0;
    if (mAttachments.size() > nextAttachment) {
        length = static_cast<size_t>(mAttachments[nextAttachment].offset - mWritten);
    }
    const iovec piece{mBytes.data() + mHead, length};
    std::vector<int> raw;
    if (withFds) {
        raw = rawDescriptors(mAttachments.front().fds);
    }
    const ssize_t result = sendMessage(socket, &piece, 1, raw.data(), raw.size(), MSG_DONTWAIT);
    if (result < 0) {
        if (wouldBlock(errno)) {
            return WOULD_BLOCK;
        }
        fail(errno);
        return mFailure;
    }
    if (withFds) {
        mWrittenDescriptors += mAttachments.front().fds.size();
        mQueuedDescriptors -= mAttachments.front().fds.size();
        mAttachments.pop_front();
    }
    mHead += static_cast<size_t>(result);
    mWritten += static_cast<uint64_t>(result);
    if (mHead == mBytes.size()) {
        mHead = 0;
        if (mBytes.capacity() > kKeptBuffer) {
            internal::giveBuffer(std::move(mBytes));
            mBytes = std::vector<uint8_t>();
        } else {
            mBytes.clear();
        }
    } else if (mHead >= kKeptBuffer && mHead >= mBytes.size() / 2) {
        mBytes.erase(mBytes.begin(), mBytes.begin() + static_cast<ptrdiff_t>(mHead));
        mHead = 0;
    }
    return OK;
}

size_t FrameSender::unreadDescriptors(int socket) {
    // The kernel counts what a Unix socket sent until the peer reads it, as
    // memory rather than bytes, so only "nothing unread" can be trusted.
    int unread = 0;
    if (mWrittenDescriptors > 0 && ioctl(socket, SIOCOUTQ, &unread) == 0 && unread == 0) {
        mWrittenDescriptors = 0;
    }
    return mWrittenDescriptors + mQueuedDescriptors;
}

status_t FrameSender::flush(int socket) {
    while (!empty() && !mBroken) {
        if (const status_t status = writeSome(socket); status != OK) {
            return status;
        }
    }
    return mBroken ? mFailure : OK;
}

status_t writeFrame(int socket, FrameType type, std::initializer_list<Bytes> payload,
                    const std::vector<int>& fds, int flags, const RoomWait& waitForRoom,
                    bool* begun) {
    const FrameHeader header = headerFor(type, payload, fds.size());
    iovec pieces[kMaxPieces + 1];
    const size_t count = framePieces(header, payload, pieces);
    size_t first = 0;
    size_t left = count;
    bool fdsSent = fds.empty();
    while (left > 0) {
        const ssize_t written =
            sendMessage(socket, pieces + first, left, fds.data(), fdsSent ? 0 : fds.size(), flags);
        if (written < 0) {
            if (!wouldBlock(errno)) {
                return statusFromErrno(errno);
            }
            if (!waitForRoom) {
                return DEAD_OBJECT;  // a blocking socket that says it would block
            }
            if (const status_t status = waitForRoom(); status != OK) {
                return status;
            }
            continue;
        }
        if (written > 0) {
            fdsSent = true;
            if (begun != nullptr) {
                *begun = true;
            }
        }
        left = skipWritten(pieces, count, static_cast<size_t>(written), &first);
    }
    return OK;
}

status_t sendFrameBlocking(int socket, FrameType type, std::initializer_list<Bytes> payload,
                           const std::vector<int>& fds) {
    return writeFrame(socket, type, payload, fds, 0, nullptr, nullptr);
}

status_t receiveFrameBlocking(int socket, FrameReceiver& receiver, Frame* frame) {
    for (;;) {
        const status_t status = receiver.next(frame);
        if (status != NOT_ENOUGH_DATA) {
            return status;
        }
        if (const status_t received = receiver.receive(socket, true); received != OK) {
            return received == WOULD_BLOCK ? DEAD_OBJECT : received;
        }
    }
}

}  // namespace quorlin::ipc

namespace quorlin::ipc {

namespace {

bool readRecords(const Frame& frame, size_t prefix, size_t count, HandedRecords* records) {
    if (count > Parcel::kMaxObjects || frame.size - prefix < count * sizeof(HandedObject)) {
        return false;
    }
    *records = HandedRecords{frame.payload + prefix, count, prefix + count * sizeof(HandedObject)};
    return true;
}

}  // namespace

bool readReplyLayout(const Frame& frame, ReplyLayout* layout) {
    if (frame.size < kReplyPrefixSize) {
        return false;
    }
    std::memcpy(&layout->header, frame.payload, sizeof(layout->header));
    const size_t handed = layout->header.handed;
    return (handed == 0 || layout->header.status == OK) &&
           readRecords(frame, kReplyPrefixSize, handed, &layout->handed);
}

bool readCallLayout(const Frame& frame, CallLayout* layout) {
    if (frame.size < kCallPrefixSize) {
        return false;
    }
    std::memcpy(&layout->header, frame.payload, sizeof(layout->header));
    return layout->header.zero == 0 &&
           readRecords(frame, kCallPrefixSize, layout->header.handed, &layout->handed);
}

HandedObject HandedRecords::at(size_t i) const {
    HandedObject record;
    std::memcpy(&record, first + i * sizeof(record), sizeof(record));
    return record;
}

}  // namespace quorlin::ipc
