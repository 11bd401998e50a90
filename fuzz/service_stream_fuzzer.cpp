// A service's incoming stream: the input is a script for a caller that
// writes, over real sockets, to an ObjectServer serving made-up objects in
// this process. It sends every frame a caller can (two-way and one-way
// calls, interface queries, attaches with the connection they pass) with
// parcels holding real references and descriptors, lying descriptor
// counts, frames cut short or written in pieces, and raw bytes; the
// handlers echo what came, hand out objects, fail, keep references with
// death links, and call the references they were given. Whatever came: no
// crash, another caller is still answered, and once the caller's
// connections end every object and descriptor the input made is released.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "connection.h"
#include "frame.h"
#include "fuzz_support.h"
#include "made_up_objects.h"
#include "object_server.h"
#include "peer_support.h"
#include "quorlin/service.h"
#include "remote_binder.h"

namespace quorlin::fuzz {
namespace {

using ipc::CallHeader;
using ipc::Frame;
using ipc::FrameReceiver;
using ipc::FrameType;
using ipc::ObjectServer;
using ipc::ReplyHeader;
using ipc::UniqueFd;

const String16 kDescriptor(u"fuzz.IStream");

// An object that only answers: what the streams' handlers hand out, and
// what comes home when the caller passes a reference to it back.
class PlainObject : public Service, Counted {
  public:
    PlainObject() : Service(String16(u"fuzz.IPlain")) {}
    status_t onTransaction(uint32_t code, const Parcel&, Parcel* reply, uint32_t,
                           const CallerIdentity&) override {
        return reply->writeInt32(static_cast<int32_t>(code));
    }
};

class Recipient : public DeathRecipient, Counted {
  public:
    void binderDied(const sp<IBinder>&) override {}
};

// What the handlers do, chosen by the call's code.
enum Handler : uint32_t {
    kEcho,      // the reply is the call's parcel, its objects passed on
    kFail,      // a status of the code's choosing
    kHandOut,   // new objects and a descriptor in the reply
    kKeep,      // the references stay with the object, linked to their deaths
    kCallBack,  // a one-way call to each reference, with a new object in it
    kReadAll,   // every entry read by its type
    kHandlerCount,
};

constexpr status_t kFailures[] = {BAD_VALUE, PERMISSION_DENIED, DEAD_OBJECT,
                                  -1,        0x7FFFFFFF,        UNKNOWN_TRANSACTION};
constexpr size_t kMaxKept = 8;

class StreamService : public Service, Counted {
  public:
    StreamService() : Service(kDescriptor) {}

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                           const CallerIdentity&) override {
        switch (code % kHandlerCount) {
            case kEcho:
                return reply->setData(data.data(), data.dataSize(), data.objects());
            case kFail:
                return kFailures[(code >> 8) % std::size(kFailures)];
            case kHandOut: {
                reply->writeStrongBinder(sp<PlainObject>::make());
                reply->writeFileDescriptor(devNull());
                return reply->writeStrongBinder(sp<PlainObject>::make());
            }
            case kKeep:
                keep(data);
                return OK;
            case kCallBack:
                callBack(data);
                return OK;
            default:
                return readAll(data, reply);
        }
    }

    ~StreamService() override {
        // Some are unlinked before their references go, as a careful
        // service does; the rest are dropped with their references.
        for (size_t i = 0; i < mKept.size(); i += 2) {
            if (mRecipients[i] != nullptr) {
                mKept[i]->unlinkToDeath(mRecipients[i]);
            }
        }
    }

  private:
    void keep(const Parcel& data) {
        const std::lock_guard guard(mLock);
        for (const ParcelObject& object : data.objects()) {
            if (object.binder == nullptr || mKept.size() >= kMaxKept) {
                continue;
            }
            auto recipient = sp<Recipient>::make();
            // A local object has no death to link to; that is fine too.
            if (object.binder->linkToDeath(recipient) == OK) {
                mRecipients.push_back(recipient);
            } else {
                mRecipients.push_back(nullptr);
            }
            mKept.push_back(object.binder);
        }
    }

    static void callBack(const Parcel& data) {
        for (const ParcelObject& object : data.objects()) {
            if (object.binder == nullptr) {
                continue;
            }
            Parcel note;
            note.writeString16(u"called back");
            note.writeStrongBinder(sp<PlainObject>::make());
            Parcel ignored;
            object.binder->sendTransaction(7, note, &ignored, FLAG_ONEWAY);
        }
    }

    static status_t readAll(const Parcel& data, Parcel* reply) {
        int32_t entries = 0;
        for (;;) {
            int32_t number;
            int64_t wide;
            bool truth;
            double real;
            String16 text16;
            std::string text8;
            std::vector<uint8_t> bytes;
            sp<IBinder> binder;
            int fd;
            if (data.readInt32(&number) != OK && data.readInt64(&wide) != OK &&
                data.readBool(&truth) != OK && data.readDouble(&real) != OK &&
                data.readString16(&text16) != OK && data.readString8(&text8) != OK &&
                data.readByteArray(&bytes) != OK && data.readStrongBinder(&binder) != OK &&
                data.readFileDescriptor(&fd) != OK && data.readInterfaceToken(&text16) != OK) {
                break;
            }
            ++entries;
        }
        FUZZ_CHECK(data.atEnd());  // every received entry reads as its type
        return reply->writeInt32(entries);
    }

    std::mutex mLock;
    std::vector<sp<IBinder>> mKept;
    std::vector<sp<DeathRecipient>> mRecipients;
};

// The caller's end of one connection to a served object.
struct CallerEnd {
    UniqueFd socket;
    FrameReceiver receiver{ipc::kReplyPrefixSize + Parcel::kMaxDataSize};
    bool inStep = true;  // every frame written whole, so a new one starts a frame
    bool open = true;
};

ObjectServer& server() {
    // Like a service's, it lives on: each input's connections must leave
    // it as they found it.
    static ObjectServer* const instance = [] {
        auto* made = new ObjectServer;
        made->setMaxThreads(4);
        return made;
    }();
    return *instance;
}

// Reads what came on `end` without waiting, closing the descriptors that
// came with replies. True while the connection is open.
bool drain(CallerEnd& end) {
    while (end.open) {
        const status_t received = end.receiver.receive(end.socket.get());
        if (received == WOULD_BLOCK) {
            break;
        }
        if (received != OK) {
            end.open = false;
        }
        Frame frame;
        while (end.receiver.next(&frame) == OK) {
            FUZZ_CHECK(frame.type == FrameType::kReply && frame.size >= sizeof(ReplyHeader));
        }
    }
    return end.open;
}

// Waits for the reply to `callId` on `end`, taking every frame before it;
// false when the connection ended first.
bool awaitReply(CallerEnd& end, uint64_t callId, std::chrono::milliseconds bound, Parcel* reply) {
    for (;;) {
        Frame frame;
        const status_t next = end.receiver.next(&frame);
        if (next == OK) {
            FUZZ_CHECK(frame.type == FrameType::kReply && frame.size >= sizeof(ReplyHeader));
            ReplyHeader header;
            std::memcpy(&header, frame.payload, sizeof(header));
            if (header.callId == callId) {
                FUZZ_CHECK(header.status == OK && header.handed == 0 && frame.fds.empty());
                return reply->setData(frame.payload + sizeof(header),
                                      frame.size - sizeof(header)) == OK;
            }
            continue;
        }
        FUZZ_CHECK(next == NOT_ENOUGH_DATA);
        if (!end.open || !awaitReadable(end.socket.get(), bound) ||
            end.receiver.receive(end.socket.get()) != OK) {
            end.open = false;
            return false;
        }
    }
}

// Sends an interface query with `callId` and returns its answer, empty when
// none came within `bound`.
String16 queryInterface(CallerEnd& end, uint64_t callId, std::chrono::milliseconds bound) {
    const CallHeader header{INTERFACE_QUERY_CODE, 0, callId, 0};
    if (!writeInPieces(end.socket.get(), frameBytes(32, 0, {{&header, sizeof(header)}}), {}, {})) {
        return String16();
    }
    Parcel reply;
    return awaitReply(end, callId, bound, &reply) ? reply.readString16() : String16();
}

// Codes a caller may send: each handler's, with a status chosen for kFail,
// the platform's own, and any.
uint32_t chooseCode(InputReader& input) {
    const uint8_t choice = input.byte();
    switch (choice % 4) {
        case 0:
            return INTERFACE_QUERY_CODE;
        case 1:
            return DESCRIBE_CODE;
        case 2:
            return static_cast<uint32_t>(input.word()) << 16 | input.word();
        default:
            return (choice >> 2) % kHandlerCount | static_cast<uint32_t>(input.byte()) << 8;
    }
}

// A parcel of entries chosen by the input, its object entries written with
// placeholders: the real descriptors travel beside the bytes, one per
// object, of the kinds the input chose (or not one per object, when it lies).
std::vector<uint8_t> chooseParcel(InputReader& input, Descriptors* descriptors) {
    Parcel parcel;
    const uint8_t entries = input.byte() % 8;
    for (uint8_t i = 0; i < entries; ++i) {
        const uint8_t entry = input.byte();
        switch (entry % 8) {
            case 0:
                parcel.writeInt32(static_cast<int32_t>(input.word()));
                break;
            case 1:
                parcel.writeString16(std::u16string(input.byte() % 5, u'q'));
                break;
            case 2:
                parcel.writeInterfaceToken(kDescriptor);
                break;
            case 3:
                parcel.writeStrongBinder(nullptr);
                break;
            case 4:
            case 5: {
                // A reference: a stream whose other end the caller keeps,
                // or one to an object of the served process, which comes
                // home; now and then a descriptor that is no stream.
                const uint8_t kind = entry >> 4;
                if (kind == 0) {
                    UniqueFd end;
                    FUZZ_CHECK(server().exportObject(sp<PlainObject>::make(), getuid(), &end) ==
                               OK);
                    descriptors->sent.push_back(std::move(end));
                } else {
                    makeDescriptor(kind < 12 ? DescriptorKind::kStreamEnd
                                             : static_cast<DescriptorKind>(kind % 4),
                                   descriptors);
                }
                parcel.writeStrongBinder(sp<InertBinder>::make());
                break;
            }
            case 6:
                makeDescriptor(static_cast<DescriptorKind>(
                                   (entry >> 4) % static_cast<int>(DescriptorKind::kCount)),
                               descriptors);
                parcel.writeFileDescriptor(devNull());
                break;
            default: {
                size_t size = 0;
                const uint8_t* raw = input.take(input.byte() % 16, &size);
                parcel.writeByteArray({raw, raw + size});
                break;
            }
        }
    }
    std::vector<uint8_t> bytes(parcel.data(), parcel.data() + parcel.dataSize());
    if (!bytes.empty() && input.byte() == 0xFF) {
        bytes[input.byte() % bytes.size()] ^= input.byte();  // an entry spoiled
    }
    return bytes;
}

// Where the frame is cut into pieces, and whether it is cut short.
std::vector<size_t> chooseCuts(InputReader& input, size_t size, size_t* kept) {
    std::vector<size_t> cuts;
    const uint8_t shape = input.byte();
    *kept = size;
    if ((shape & 0x03) != 0) {
        for (int i = 0; i < (shape & 0x03); ++i) {
            cuts.push_back(1 + input.word() % size);
        }
        std::sort(cuts.begin(), cuts.end());
    }
    if ((shape & 0x0C) == 0x0C) {
        *kept = input.word() % size;  // the rest never comes
    }
    return cuts;
}

class Script {
  public:
    Script(InputReader& input, const std::vector<sp<StreamService>>& objects, bool credentials)
        : mInput(input), mObjects(objects), mCredentials(credentials) {
        for (const sp<StreamService>& object : objects) {
            connect(object);
        }
    }

    void play() {
        while (!mInput.done()) {
            const uint8_t operation = mInput.byte();
            CallerEnd& end = *mEnds[mCurrent];
            switch (operation % 8) {
                case 0:
                case 1:
                    sendCall(end, operation);
                    break;
                case 2:
                    sendAttach(end, operation);
                    break;
                case 3: {
                    size_t size = 0;
                    const uint8_t* raw = mInput.take(mInput.byte(), &size);
                    if (size > 0) {
                        end.inStep = false;
                        writeInPieces(end.socket.get(), {raw, raw + size}, {}, {});
                    }
                    break;
                }
                case 4:
                    mCurrent = mInput.byte() % mEnds.size();
                    break;
                case 5:
                    for (auto& each : mEnds) {
                        drain(*each);
                    }
                    break;
                case 6:
                    // Waits for everything sent on the connection so far to
                    // be read, when its stream is still in step; briefly,
                    // as the input may have filled the connection with
                    // calls whose handlers wait on the caller. Such a
                    // connection is waited for once: the run stays short.
                    if (end.open && end.inStep) {
                        end.inStep = queryInterface(end, kSyncCallId, kSyncBound) == kDescriptor;
                    }
                    break;
                default:
                    if ((operation & 0x80) != 0) {
                        end.socket.reset();
                        end.open = false;
                    } else if ((operation & 0x40) != 0 && !mKept.empty()) {
                        // A reference passed goes: whoever linked to its
                        // death is told while the rest goes on.
                        mKept.erase(mKept.begin() + mInput.byte() % mKept.size());
                    } else if (mEnds.size() < 8) {
                        connect(mObjects[mInput.byte() % mObjects.size()]);
                    }
                    break;
            }
            mCurrent = std::min(mCurrent, mEnds.size() - 1);
        }
    }

    // Ends every connection the caller holds, and every reference's other end.
    void hangUp() {
        mEnds.clear();
        mKept.clear();
    }

  private:
    static constexpr uint64_t kSyncCallId = 0xFEEDFACE;
    static constexpr std::chrono::milliseconds kSyncBound{20};

    void connect(const sp<IBinder>& object) {
        UniqueFd served;
        auto end = std::make_unique<CallerEnd>();
        streamPair(&served, &end->socket);
        if (mCredentials) {
            FUZZ_CHECK(ipc::enablePassCredentials(served.get()) == OK);
        }
        FUZZ_CHECK(server().serve(std::move(served), object, CallerIdentity{getuid(), getpid()}) ==
                   OK);
        mEnds.push_back(std::move(end));
    }

    void keep(Descriptors& descriptors) {
        for (UniqueFd& fd : descriptors.kept) {
            mKept.push_back(std::move(fd));
        }
    }

    void send(CallerEnd& end, const std::vector<uint8_t>& bytes, Descriptors& descriptors) {
        size_t kept = 0;
        const std::vector<size_t> cuts = chooseCuts(mInput, bytes.size(), &kept);
        const std::vector<uint8_t> sent(bytes.begin(), bytes.begin() + kept);
        if (!end.open || !writeInPieces(end.socket.get(), sent, descriptors.sent, cuts) ||
            kept != bytes.size()) {
            end.inStep = false;
        }
        keep(descriptors);
    }

    void sendCall(CallerEnd& end, uint8_t operation) {
        CallHeader header{chooseCode(mInput), 0, 0, 0};
        const uint8_t flags = mInput.byte();
        header.flags = (flags & 0x01 ? FLAG_ONEWAY : 0) | (flags & 0x02 ? ipc::kFlagLastCall : 0) |
                       (flags & 0x04 ? static_cast<uint32_t>(mInput.byte()) << 8 : 0);
        // Ids in order, one again, or any; chains none, shared, or any.
        header.callId = flags & 0x08 ? mInput.word() : ++mLastCallId;
        header.chain = flags & 0x10 ? 0 : flags & 0x20 ? 1 : mInput.word();
        Descriptors descriptors;
        const std::vector<uint8_t> parcel = chooseParcel(mInput, &descriptors);
        uint16_t claimed = static_cast<uint16_t>(descriptors.sent.size());
        if ((operation & 0x80) != 0) {
            claimed = static_cast<uint16_t>(claimed + 1 - mInput.byte() % 3);  // a lie
        }
        send(end,
             frameBytes(32, claimed, {{&header, sizeof(header)}, {parcel.data(), parcel.size()}}),
             descriptors);
    }

    void sendAttach(CallerEnd& end, uint8_t operation) {
        // The new connection the holder made: usually a stream, whose other
        // end becomes one more of the caller's connections.
        Descriptors descriptors;
        auto attached = std::make_unique<CallerEnd>();
        const uint8_t kind = mInput.byte();
        if (kind < 0xC0) {
            UniqueFd served;
            streamPair(&served, &attached->socket);
            descriptors.sent.push_back(std::move(served));
        } else {
            makeDescriptor(static_cast<DescriptorKind>(kind % 4), &descriptors);
        }
        if ((operation & 0x40) != 0) {
            makeDescriptor(DescriptorKind::kDevNull, &descriptors);  // one too many
        }
        size_t size = 0;
        const uint8_t* payload =
            (operation & 0x80) != 0 ? mInput.take(mInput.byte() % 8, &size) : nullptr;
        send(end, frameBytes(36, static_cast<uint16_t>(descriptors.sent.size()), {{payload, size}}),
             descriptors);
        if (attached->socket.valid() && mEnds.size() < 8) {
            mEnds.push_back(std::move(attached));
        }
    }

    InputReader& mInput;
    const std::vector<sp<StreamService>>& mObjects;
    bool mCredentials;
    std::vector<std::unique_ptr<CallerEnd>> mEnds;
    std::vector<UniqueFd> mKept;
    size_t mCurrent = 0;
    uint64_t mLastCallId = 0;
};

void run(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    const uint8_t shape = input.byte();
    std::vector<sp<StreamService>> objects(1 + (shape & 0x01));
    for (sp<StreamService>& object : objects) {
        object = sp<StreamService>::make();
    }
    Script script(input, objects, (shape & 0x02) == 0);
    script.play();

    // Whatever the caller did, another caller of the same object is served.
    {
        CallerEnd checker;
        UniqueFd served;
        streamPair(&served, &checker.socket);
        FUZZ_CHECK(server().serve(std::move(served), objects[0], CallerIdentity{getuid(), 1}) ==
                   OK);
        FUZZ_CHECK(queryInterface(checker, 1, kPromptBound) == kDescriptor);
    }

    objects.clear();
    script.hangUp();
}

void warmUp() {
    // What the library makes once and keeps for the process (the pool,
    // the death-notice thread, the process's own object server) is made
    // before any input counts descriptors: a connection served, a death
    // linked and an object handed out by a one-way call.
    const std::vector<sp<StreamService>> objects{sp<StreamService>::make()};
    const sp<StreamService>& object = objects[0];
    InputReader nothing(nullptr, 0);
    Script script(nothing, objects, true);
    Descriptors descriptors;
    makeDescriptor(DescriptorKind::kStreamEnd, &descriptors);
    {
        Parcel data;
        data.writeStrongBinder(sp<ipc::RemoteBinder>::make(std::move(descriptors.sent[0])));
        Parcel reply;
        FUZZ_CHECK(object->sendTransaction(kKeep, data, &reply, 0) == OK);
        FUZZ_CHECK(object->sendTransaction(kCallBack, data, &reply, 0) == OK);
    }
    descriptors.kept.clear();
    script.hangUp();
    devNull();  // opened at its first use, kept open
}

}  // namespace
}  // namespace quorlin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorlin;
    static const bool warm = [] {
        fuzz::warmUp();
        FUZZ_CHECK(fuzz::LiveObjects::awaitNone());
        return true;
    }();
    (void)warm;
    const size_t before = fuzz::openDescriptors();
    fuzz::run(data, size);
    fuzz::checkAllReleased(before);
    return 0;
}
