// Frames and parcels made of bytes another process wrote. Whatever the bytes
// and however the socket splits them: no crash, no read out of bounds, and
// whatever decodes encodes again to the very same bytes. Encodings that refer
// to objects are decoded with objects made up for them, as a transport would
// rebuild them, and every descriptor is closed with the last parcel.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"
#include "ipc_limits.h"
#include "made_up_objects.h"
#include "quorlin/binder.h"
#include "quorlin/parcel.h"

namespace quorlin::fuzz {
namespace {

using ipc::Frame;
using ipc::FrameHeader;
using ipc::FrameReceiver;
using ipc::UniqueFd;

// The limits the platform's receivers run with, and a small one that makes
// the oversized path easy to reach.
constexpr size_t kPayloadLimits[] = {64, ipc::kMaxManagerRequest, ipc::kMaxManagerReply,
                                     ipc::kMaxCallPayload};
constexpr size_t kChunkSizes[] = {1, 3, 4, 7, 8, 9, 64, 256, 4096, 65536};

struct SocketPair {
    SocketPair() {
        int ends[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0);
        writer.reset(ends[0]);
        reader.reset(ends[1]);
    }
    UniqueFd writer;
    UniqueFd reader;
};

// Escapes keep a printed parcel to printable ASCII, whatever it holds.
bool isPrintableAscii(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            return false;
        }
    }
    return true;
}

// Reads every entry back with the typed reads and writes it again.
Parcel rewrite(const Parcel& parcel) {
    Parcel copy;
    while (!parcel.atEnd()) {
        const size_t before = parcel.dataPosition();
        String16 text;
        std::string text8;
        std::vector<uint8_t> bytes;
        int32_t value = 0;
        int64_t wide = 0;
        bool flag = false;
        double real = 0;
        int fd = -1;
        sp<IBinder> binder;
        if (parcel.readInterfaceToken(&text) == OK) {
            copy.writeInterfaceToken(text);
        } else if (parcel.readInt32(&value) == OK) {
            copy.writeInt32(value);
        } else if (parcel.readString16(&text) == OK) {
            copy.writeString16(text);
        } else if (parcel.readInt64(&wide) == OK) {
            copy.writeInt64(wide);
        } else if (parcel.readBool(&flag) == OK) {
            copy.writeBool(flag);
        } else if (parcel.readDouble(&real) == OK) {
            copy.writeDouble(real);
        } else if (parcel.readString8(&text8) == OK) {
            // Accepted text is UTF-8, so the writer takes it as it is.
            FUZZ_CHECK(copy.writeString8(text8) == OK);
        } else if (parcel.readByteArray(&bytes) == OK) {
            copy.writeByteArray(bytes);
        } else if (parcel.readStrongBinder(&binder) == OK) {
            FUZZ_CHECK(copy.writeStrongBinder(binder) == OK);
        } else if (parcel.readFileDescriptor(&fd) == OK) {
            FUZZ_CHECK(copy.writeFileDescriptor(fd) == OK);
        } else {
            // A parcel that was accepted has an entry that no read takes.
            FUZZ_CHECK(false);
        }
        FUZZ_CHECK(parcel.dataPosition() > before);
    }
    return copy;
}

// The rewritten parcel holds the same binders and descriptors that are open,
// in the same order; a received parcel without objects yields none.
void checkSameObjects(const Parcel& parcel, const Parcel& copy) {
    FUZZ_CHECK(copy.objects().size() == parcel.objects().size());
    for (size_t i = 0; i < parcel.objects().size(); ++i) {
        const ParcelObject& original = parcel.objects()[i];
        const ParcelObject& rewritten = copy.objects()[i];
        FUZZ_CHECK(rewritten.kind == original.kind);
        FUZZ_CHECK(rewritten.binder == original.binder);
        FUZZ_CHECK((rewritten.fd == nullptr) == (original.fd == nullptr));
        FUZZ_CHECK(rewritten.fd == nullptr || fcntl(rewritten.fd->get(), F_GETFD) == FD_CLOEXEC);
    }
}

// Appending to an empty parcel copies the bytes; appending that to itself
// doubles them with the objects numbered on, unless that passes the bound.
void checkAppended(const Parcel& parcel) {
    Parcel appended;
    FUZZ_CHECK(appended.appendFrom(parcel) == OK);
    FUZZ_CHECK(appended.dataSize() == parcel.dataSize());
    const bool fits = 2 * parcel.objects().size() <= Parcel::kMaxObjects;
    FUZZ_CHECK(appended.appendFrom(appended) == (fits ? OK : LIMIT_EXCEEDED));
    FUZZ_CHECK(appended.dataSize() == (fits ? 2 : 1) * parcel.dataSize());
    Parcel received;
    FUZZ_CHECK(received.setData(appended.data(), appended.dataSize(), appended.objects()) == OK);
}

// Everything that must hold of a parcel once it has taken `bytes`.
void checkAccepted(const Parcel& parcel, const uint8_t* bytes, size_t size) {
    FUZZ_CHECK(parcel.dataSize() == size);
    FUZZ_CHECK(size == 0 || std::memcmp(parcel.data(), bytes, size) == 0);

    const Parcel copy = rewrite(parcel);
    FUZZ_CHECK(copy.dataSize() == size);
    FUZZ_CHECK(size == 0 || std::memcmp(copy.data(), bytes, size) == 0);
    checkSameObjects(parcel, copy);
    checkAppended(parcel);

    // What another process sent reaches a terminal as one visible line.
    StringSink sink;
    {
        TextOutput out(&sink, false);
        parcel.print(out);
    }
    FUZZ_CHECK(isPrintableAscii(sink.text));
    FUZZ_CHECK(sink.text.rfind("Parcel(", 0) == 0 && sink.text.back() == ')');
}

bool leftAsItWas(const Parcel& parcel, const std::vector<uint8_t>& before) {
    return parcel.dataSize() == before.size() && !parcel.hasObjects() &&
           std::memcmp(parcel.data(), before.data(), before.size()) == 0;
}

// An encoding that refers to objects is taken only with exactly those: not
// without them, not with one more, not with the first of the other kind.
void checkParcelWithObjects(const uint8_t* bytes, size_t size) {
    const ObjectKinds kinds = objectEntryKinds(bytes, size);
    if (kinds.empty()) {
        return;
    }
    ObjectKinds oneMore = kinds;
    oneMore.push_back(ParcelObject::Kind::kBinder);
    ObjectKinds otherFirst = kinds;
    otherFirst[0] = kinds[0] == ParcelObject::Kind::kBinder ? ParcelObject::Kind::kFileDescriptor
                                                            : ParcelObject::Kind::kBinder;
    const int freeBefore = lowestFreeDescriptor();
    {
        Parcel parcel;
        parcel.writeInt32(0x51);
        const std::vector<uint8_t> before(parcel.data(), parcel.data() + parcel.dataSize());
        FUZZ_CHECK(parcel.setData(bytes, size) == BAD_MESSAGE);
        FUZZ_CHECK(parcel.setData(bytes, size, makeObjects(oneMore)) == BAD_MESSAGE);
        FUZZ_CHECK(parcel.setData(bytes, size, makeObjects(otherFirst)) == BAD_MESSAGE);
        FUZZ_CHECK(leftAsItWas(parcel, before));
        if (parcel.setData(bytes, size, makeObjects(kinds)) == OK) {
            checkAccepted(parcel, bytes, size);
        } else {
            FUZZ_CHECK(leftAsItWas(parcel, before));
        }
    }
    FUZZ_CHECK(lowestFreeDescriptor() == freeBefore);
}

void checkParcel(const uint8_t* bytes, size_t size) {
    checkParcelWithObjects(bytes, size);
    Parcel parcel;
    parcel.writeInt32(0x51);
    const std::vector<uint8_t> before(parcel.data(), parcel.data() + parcel.dataSize());
    if (parcel.setData(bytes, size) != OK) {
        // Refused bytes leave the parcel as it was.
        FUZZ_CHECK(leftAsItWas(parcel, before));
        return;
    }
    checkAccepted(parcel, bytes, size);
}

// Sends a decoded frame again and checks that the bytes on the wire are
// the ones it was decoded from.
void checkReencoded(const Frame& frame, const uint8_t* original) {
    SocketPair pair;
    ipc::FrameSender sender;
    sender.send(pair.writer.get(), frame.type, {{frame.payload, frame.size}});
    std::vector<uint8_t> wire(sizeof(FrameHeader) + frame.size);
    size_t got = 0;
    while (got < wire.size()) {
        FUZZ_CHECK(sender.flush(pair.writer.get()) != DEAD_OBJECT);
        const ssize_t n = read(pair.reader.get(), wire.data() + got, wire.size() - got);
        FUZZ_CHECK(n > 0 || (n < 0 && errno == EAGAIN));
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    FUZZ_CHECK(std::memcmp(wire.data(), original, wire.size()) == 0);
}

// Feeds `bytes` through a socket in pieces of `chunk` and takes every frame
// the receiver finds. Frames come out whole, in order, and exactly as sent.
void checkFrameStream(const uint8_t* bytes, size_t size, size_t chunk, size_t maxPayload) {
    SocketPair pair;
    FrameReceiver receiver(maxPayload);
    size_t written = 0;
    size_t consumed = 0;
    bool stopped = false;
    while (!stopped) {
        if (written < size) {
            const size_t piece = std::min(chunk, size - written);
            const ssize_t n = send(pair.writer.get(), bytes + written, piece, MSG_NOSIGNAL);
            FUZZ_CHECK(n > 0 || (n < 0 && errno == EAGAIN));
            written += n > 0 ? static_cast<size_t>(n) : 0;
        } else if (pair.writer.valid()) {
            pair.writer.reset();
        }
        const status_t received = receiver.receive(pair.reader.get());
        FUZZ_CHECK(received == OK || received == WOULD_BLOCK || received == DEAD_OBJECT);
        for (;;) {
            Frame frame;
            const status_t status = receiver.next(&frame);
            if (status == NOT_ENOUGH_DATA) {
                break;
            }
            FrameHeader header;
            FUZZ_CHECK(size - consumed >= sizeof(header));
            std::memcpy(&header, bytes + consumed, sizeof(header));
            if (status != OK) {
                // Only a claim the receiver cannot honour stops the stream.
                FUZZ_CHECK((status == PARCEL_TOO_LARGE && header.size > maxPayload) ||
                           (status == BAD_MESSAGE && header.fdCount != 0));
                stopped = true;
                break;
            }
            FUZZ_CHECK(header.fdCount == 0 && header.size <= maxPayload);
            FUZZ_CHECK(static_cast<uint16_t>(frame.type) == header.type);
            FUZZ_CHECK(frame.size == header.size && frame.fds.empty());
            FUZZ_CHECK(consumed + sizeof(header) + frame.size <= written);
            FUZZ_CHECK(frame.size == 0 ||
                       std::memcmp(frame.payload, bytes + consumed + sizeof(header), frame.size) ==
                           0);
            checkParcel(frame.payload, frame.size);
            checkReencoded(frame, bytes + consumed);
            consumed += sizeof(header) + frame.size;
        }
        if (received == DEAD_OBJECT) {
            // The end of the stream: what is left is less than one frame.
            FUZZ_CHECK(stopped || (written == size && consumed + receiver.pending() == size));
            break;
        }
    }
}

}  // namespace
}  // namespace quorlin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorlin::fuzz;
    checkParcel(data, size);
    if (size == 0) {
        return 0;
    }
    // The first byte picks how the socket splits the stream and the
    // receiver's limit; the rest is the stream.
    const uint8_t shape = data[0];
    const size_t chunk = kChunkSizes[(shape & 0x0F) % std::size(kChunkSizes)];
    const size_t limit = kPayloadLimits[(shape >> 4) % std::size(kPayloadLimits)];
    checkFrameStream(data + 1, size - 1, chunk, limit);
    return 0;
}
