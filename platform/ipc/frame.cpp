// Frames on a Unix stream socket: reassembly, queued writes, descriptor passing.
#include "frame.h"

#include "buffer_cache.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace quorlin::ipc {

namespace {

// The smallest buffer a receiver reads into, and the step it grows by when less than a quarter of
// it is free past the bytes it holds.
constexpr size_t kInitialBuffer = 4096;
// A buffer grown for one large frame goes back to the thread's cache once it
// is empty, so an idle connection holds little.
constexpr size_t kKeptBuffer = internal::kCachedBufferMinimum;
// Every frame carries at most one descriptor and the kernel hands over the
// descriptors of at most one write per read, so a few are plenty; more mean
// a peer that breaks the protocol.
constexpr size_t kMaxDescriptorsPerRead = 4;
// Descriptors received and not yet taken by a frame; receive() fails with BAD_MESSAGE once more
// than this are held.
constexpr size_t kMaxQueuedDescriptors = 4;
// Payload pieces per frame; each write adds the header as one more piece.
constexpr size_t kMaxPieces = 4;

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// One non-blocking sendmsg; the descriptor, if any, goes with the first byte.
ssize_t sendPieces(int socket, iovec* pieces, size_t count, int fd) {
    // Retried on EINTR so that a signal is not taken for a failed write; the descriptor count is 0
    // when fd is negative.
    ssize_t written;
    do {
        written = sendMessage(socket, pieces, count, &fd, fd >= 0 ? 1 : 0, MSG_DONTWAIT);
    } while (written < 0 && errno == EINTR);
    return written;
}

// Lays out header and payload pieces for one write; returns the piece count.
size_t framePieces(const FrameHeader& header, std::initializer_list<Bytes> payload,
                   iovec (&pieces)[kMaxPieces + 1]) {
    assert(payload.size() <= kMaxPieces);
    size_t count = 0;
    pieces[count++] = {const_cast<FrameHeader*>(&header), sizeof(header)};
    for (const Bytes& piece : payload) {
        // Empty pieces are left out, so with an empty payload the write is the header alone.
        if (piece.size > 0) {
            pieces[count++] = {const_cast<void*>(piece.data), piece.size};
        }
    }
    return count;
}

FrameHeader headerFor(FrameType type, std::initializer_list<Bytes> payload, bool withFd) {
    // The header's size is the sum of every piece, empty ones included, so it matches what
    // framePieces lays out.
    size_t size = 0;
    for (const Bytes& piece : payload) {
        size += piece.size;
    }
    return FrameHeader{static_cast<uint32_t>(size), static_cast<uint16_t>(type),
                       static_cast<uint16_t>(withFd ? 1 : 0)};
}

// Drops the first `written` bytes from a list of pieces.
size_t skipWritten(iovec* pieces, size_t count, size_t written, size_t* first) {
    // For example, pieces of 8 and 20 bytes with 10 written: the first is skipped, the second
    // starts 2 bytes in with 18 left, and 1 is returned; *first moves past every piece written
    // whole.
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

}  // namespace

FrameReceiver::~FrameReceiver() {
    internal::giveBuffer(std::move(mBuffer));
}

void FrameReceiver::makeRoom() {
    // With nothing pending the offsets restart at zero, and a buffer grown past kKeptBuffer is
    // handed back and replaced by an empty one.
    if (mStart == mEnd) {
        mStart = mEnd = 0;
        if (mBuffer.size() > kKeptBuffer) {
            internal::giveBuffer(std::move(mBuffer));
            mBuffer = std::vector<uint8_t>();
        }
    } else if (mStart > 0) {
        // Otherwise the pending bytes move to the front, so the header read below is at offset 0.
        std::memmove(mBuffer.data(), mBuffer.data() + mStart, mEnd - mStart);
        mEnd -= mStart;
        mStart = 0;
    }
    // Room for the whole frame in progress, once its header says how much;
    // otherwise (or once it is all in) room for at least the next header.
    size_t wanted = std::max(mBuffer.size(), kInitialBuffer);
    if (pending() >= sizeof(FrameHeader)) {
        FrameHeader header;
        std::memcpy(&header, mBuffer.data(), sizeof(header));
        wanted = std::max(wanted, sizeof(header) + std::min<size_t>(header.size, mMaxPayload));
    }
    // Keeps at least a quarter of kInitialBuffer free past mEnd: a 4096-byte buffer holding 3500
    // bytes has 596 free, so wanted becomes 7596.
    if (wanted - mEnd < kInitialBuffer / 4) {
        wanted = mEnd + kInitialBuffer;
    }
    if (wanted <= mBuffer.size()) {
        return;
    }
    // Below kKeptBuffer the buffer grows in place; larger ones come from the cache, sized up to
    // that buffer's whole capacity, with the held bytes copied over and the old buffer handed
    // back.
    if (wanted < kKeptBuffer) {
        mBuffer.resize(wanted);
        return;
    }
    std::vector<uint8_t> larger = internal::takeBuffer(wanted);
    larger.resize(std::max(wanted, larger.capacity()));
    std::memcpy(larger.data(), mBuffer.data(), mEnd);
    internal::giveBuffer(std::move(mBuffer));
    mBuffer = std::move(larger);
}

status_t FrameReceiver::receive(int fd, bool wait) {
    makeRoom();
    iovec space{mBuffer.data() + mEnd, mBuffer.size() - mEnd};
    // Room for kMaxDescriptorsPerRead descriptors; more in one read set MSG_CTRUNC, which fails
    // below.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerRead)];
    msghdr message{};
    message.msg_iov = &space;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received;
    do {
        // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as it arrives.
        received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return wouldBlock(errno) ? WOULD_BLOCK : DEAD_OBJECT;
    }
    // Take ownership of every descriptor that arrived before looking at
    // anything else, so that none leaks whatever happens next.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The count is the control entry's length past its header, in ints.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            mFds.emplace_back(passed);
        }
    }
    // Zero bytes is the end of the stream; any descriptors that came with it are already held in
    // mFds.
    if (received == 0) {
        return DEAD_OBJECT;
    }
    // Bytes are counted in before the descriptor checks, so a read that returns BAD_MESSAGE still
    // leaves them pending.
    mEnd += static_cast<size_t>(received);
    if ((message.msg_flags & MSG_CTRUNC) != 0 || mFds.size() > kMaxQueuedDescriptors) {
        return BAD_MESSAGE;
    }
    return OK;
}

status_t FrameReceiver::next(Frame* frame) {
    if (pending() < sizeof(FrameHeader)) {
        return NOT_ENOUGH_DATA;
    }
    FrameHeader header;
    std::memcpy(&header, mBuffer.data() + mStart, sizeof(header));
    // An oversized frame is refused as soon as its header is in, without waiting for its payload.
    if (header.size > mMaxPayload) {
        return PARCEL_TOO_LARGE;
    }
    if (header.fdCount > 1) {
        return BAD_MESSAGE;
    }
    if (pending() < sizeof(header) + header.size) {
        return NOT_ENOUGH_DATA;
    }
    // A descriptor arrives with the first byte of its frame, so it is here
    // by the time the frame is whole.
    if (header.fdCount == 1 && mFds.empty()) {
        return BAD_MESSAGE;
    }
    frame->type = static_cast<FrameType>(header.type);
    // mStart moves past the frame below, but its bytes stay where they are until makeRoom()
    // compacts or regrows the buffer.
    frame->payload = mBuffer.data() + mStart + sizeof(header);
    frame->size = header.size;
    // A frame without a descriptor clears any that the caller's Frame still held.
    frame->fd.reset();
    if (header.fdCount == 1) {
        frame->fd = std::move(mFds.front());
        mFds.pop_front();
    }
    mStart += sizeof(header) + header.size;
    return OK;
}

ssize_t sendMessage(int socket, const iovec* pieces, size_t count, const int* fds, size_t fdCount,
                    int flags) {
    assert(fdCount <= kMaxDescriptorsPerMessage);
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)];
    // Without descriptors no control data is attached; with them, one SCM_RIGHTS entry carries all
    // fdCount of them.
    if (fdCount > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        std::memcpy(CMSG_DATA(header), fds, sizeof(int) * fdCount);
    }
    return sendmsg(socket, &message, flags | MSG_NOSIGNAL);
}

bool FrameReceiver::releaseBuffer(const Frame& frame, std::vector<uint8_t>* buffer) {
    // Only when the frame just taken ended the received bytes, so nothing of a following frame
    // leaves with it, and only for frames of at least kKeptBuffer bytes.
    if (pending() != 0 || frame.size < kKeptBuffer) {
        return false;
    }
    // Trimmed to the bytes received; moving the vector keeps its storage, so frame.payload still
    // points into it.
    mBuffer.resize(mEnd);
    *buffer = std::move(mBuffer);
    mBuffer = std::vector<uint8_t>();
    mStart = mEnd = 0;
    return true;
}

void FrameSender::send(int socket, FrameType type, std::initializer_list<Bytes> payload,
                       UniqueFd fd) {
    if (mBroken) {
        return;  // the peer is gone: nothing more is kept for it
    }
    const FrameHeader header = headerFor(type, payload, fd.valid());
    iovec pieces[kMaxPieces + 1];
    const size_t count = framePieces(header, payload, pieces);
    const size_t total = sizeof(header) + header.size;
    size_t written = 0;
    // The socket is written straight away only when nothing is queued, so a frame never overtakes
    // earlier ones.
    if (mQueue.empty()) {
        const ssize_t result = sendPieces(socket, pieces, count, fd.get());
        // Any error but would-block marks the sender broken, and the frame is dropped.
        if (result < 0 && !wouldBlock(errno)) {
            mBroken = true;
            return;
        }
        if (result > 0) {
            written = static_cast<size_t>(result);
            fd.reset();  // it went with the first byte
        }
        if (written == total) {
            return;
        }
    }
    // What the socket did not take is copied into one cache buffer, emptied first so that only the
    // remainder is kept; the descriptor stays with it unless the first byte already went.
    Pending pending;
    pending.bytes = internal::takeBuffer(total - written);
    pending.bytes.clear();
    size_t first = 0;
    const size_t left = skipWritten(pieces, count, written, &first);
    for (size_t i = first; i < first + left; ++i) {
        const auto* bytes = static_cast<const uint8_t*>(pieces[i].iov_base);
        pending.bytes.insert(pending.bytes.end(), bytes, bytes + pieces[i].iov_len);
    }
    pending.fd = std::move(fd);
    mQueuedBytes += pending.bytes.size();
    mQueuedDescriptors += pending.fd.valid() ? 1 : 0;
    mQueue.push_back(std::move(pending));
}

status_t FrameSender::flush(int socket) {
    // A partial write leaves the front in place and loops, so the next attempt usually reports
    // WOULD_BLOCK and the rest stays queued.
    while (!mQueue.empty() && !mBroken) {
        Pending& front = mQueue.front();
        iovec piece{front.bytes.data() + front.written, front.bytes.size() - front.written};
        const ssize_t result = sendPieces(socket, &piece, 1, front.fd.get());
        if (result < 0) {
            if (wouldBlock(errno)) {
                return WOULD_BLOCK;
            }
            mBroken = true;
            break;
        }
        // A write that did not fail carried the descriptor with its first byte, so it is let go of
        // here.
        if (front.fd.valid()) {
            front.fd.reset();
            --mQueuedDescriptors;
        }
        front.written += static_cast<size_t>(result);
        mQueuedBytes -= static_cast<size_t>(result);
        if (front.written == front.bytes.size()) {
            internal::giveBuffer(std::move(front.bytes));
            mQueue.pop_front();
        }
    }
    return mBroken ? DEAD_OBJECT : OK;
}

status_t sendFrameBlocking(int socket, FrameType type, std::initializer_list<Bytes> payload) {
    const FrameHeader header = headerFor(type, payload, false);
    iovec pieces[kMaxPieces + 1];
    const size_t count = framePieces(header, payload, pieces);
    size_t first = 0;
    size_t left = count;
    while (left > 0) {
        msghdr message{};
        message.msg_iov = pieces + first;
        message.msg_iovlen = left;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; EINTR retries from the same
        // place.
        const ssize_t written = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return DEAD_OBJECT;
        }
        // skipWritten moves past what went, and returns 0 once the whole frame is written.
        left = skipWritten(pieces, count, static_cast<size_t>(written), &first);
    }
    return OK;
}

status_t receiveFrameBlocking(int socket, FrameReceiver& receiver, Frame* frame) {
    for (;;) {
        // Frames already buffered are returned before any read, so one read that brought several
        // serves several calls.
        const status_t status = receiver.next(frame);
        if (status != NOT_ENOUGH_DATA) {
            return status;
        }
        if (const status_t received = receiver.receive(socket, true); received != OK) {
            // A would-block result, though the read waited, is reported as DEAD_OBJECT rather than
            // retried.
            return received == WOULD_BLOCK ? DEAD_OBJECT : received;
        }
    }
}

}  // namespace quorlin::ipc
