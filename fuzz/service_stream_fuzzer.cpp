// A service's incoming stream: the input is a script for a caller that
// writes, over real sockets, to an ObjectServer serving made-up objects in
// this process. It sends every frame a caller can (two-way and one-way
// calls, interface queries, attaches with the connection they pass) with
// parcels holding real references and descriptors, lying descriptor
// counts, frames cut short or written in pieces, and raw bytes; the
// handlers echo what came, hand out objects, fail, keep references with
// death links, and call the references they were given. Objects travel by
// number too: the caller calls, attaches to and releases (rightly or not)
// the numbers it was handed in replies and ones it makes up, and brings
// return connections (streams it serves or only holds, or no stream at
// all) with records, true or lying, that hand its own objects over on
// them. Whatever came: no crash, every frame back is a well-formed reply,
// the service lets go of no number more often than it was handed one,
// another caller is still answered, and once the caller's connections end
// every object (those handed out by number too) and descriptor the input
// made is released.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
using ipc::HandedObject;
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

// The caller's end of a return connection it brought: the service calls
// the caller's objects handed over on it, attaches to them and releases
// them there. One that the caller serves is read; the others are only
// held.
struct ReturnEnd {
    UniqueFd socket;
    FrameReceiver receiver{ipc::kMaxCallPayload};
    HandedLedger ledger;  // the caller's objects numbered on it
    uint64_t lastNumber = 0;
};

// The caller's end of one connection to a served object.
struct CallerEnd {
    UniqueFd socket;
    FrameReceiver receiver{ipc::kMaxReplyPayload};
    bool inStep = true;  // every frame written whole, so a new one starts a frame
    bool open = true;
    // The objects the service handed out on this connection, by number:
    // how often each was seen in replies and not yet released, and its
    // cookie, which stays its own.
    std::map<uint64_t, uint64_t> handed;
    std::map<uint64_t, uint64_t> cookies;
    std::set<uint64_t> owed;  // ids of two-way calls sent whole and not yet answered
    // One-way calls sent whole to each object and not yet reported run.
    std::map<uint64_t, uint64_t> oneWayInFlight;
    // The return connection the service numbers this caller's objects on:
    // the last one brought.
    std::shared_ptr<ReturnEnd> returns;
    // Every frame true (no lies, none cut short, no raw bytes), so that
    // the return connection the service holds is the one last brought.
    bool truthful = true;
};

// A reply as the service must write it: its records point, in rising
// order, at binder entries of a parcel that holds one object per record
// or descriptor, and a number keeps its cookie. The numbers are noted as
// handed on `end`.
void takeReply(CallerEnd& end, const Frame& frame) {
    if (frame.type == FrameType::kOneWayRun) {
        // Never more than was sent to that object, while the stream is in
        // step; only well formed once it is not.
        ipc::OneWayRun run;
        FUZZ_CHECK(frame.size == sizeof(run) && frame.fds.empty());
        std::memcpy(&run, frame.payload, sizeof(run));
        FUZZ_CHECK(run.count != 0);
        if (end.inStep) {
            uint64_t& inFlight = end.oneWayInFlight[run.object];
            FUZZ_CHECK(run.count <= inFlight);
            inFlight -= run.count;
        }
        return;
    }
    FUZZ_CHECK(frame.type == FrameType::kReply && frame.size >= sizeof(ReplyHeader));
    ReplyHeader header;
    std::memcpy(&header, frame.payload, sizeof(header));
    FUZZ_CHECK(header.handed <= Parcel::kMaxObjects &&
               sizeof(header) + header.handed * sizeof(HandedObject) <= frame.size &&
               (header.handed == 0 || header.status == OK));
    const size_t prefix = sizeof(header) + header.handed * sizeof(HandedObject);
    std::vector<ParcelObject::Kind> kinds;
    FUZZ_CHECK(Parcel::objectKindsOf(frame.payload + prefix, frame.size - prefix, &kinds) == OK &&
               kinds.size() == frame.fds.size() + header.handed);
    for (uint32_t i = 0; i < header.handed; ++i) {
        HandedObject record;
        std::memcpy(&record, frame.payload + sizeof(header) + i * sizeof(record), sizeof(record));
        HandedObject previous{};
        if (i > 0) {
            std::memcpy(&previous, frame.payload + sizeof(header) + (i - 1) * sizeof(record),
                        sizeof(record));
        }
        FUZZ_CHECK(record.zero == 0 && record.object != 0 && record.index < kinds.size() &&
                   kinds[record.index] == ParcelObject::Kind::kBinder &&
                   (i == 0 || record.index > previous.index));
        const auto cookie = end.cookies.emplace(record.object, record.cookie).first;
        FUZZ_CHECK(cookie->second == record.cookie);
        ++end.handed[record.object];
    }
    end.owed.erase(header.callId);
}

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
            takeReply(end, frame);
        }
    }
    return end.open;
}

// Reads what the service sent on a return connection the caller serves:
// calls to the caller's objects (answered when two-way), attaches to them
// and releases, each checked against what was handed over on it,
// without waiting.
void serveReturn(ReturnEnd& end) {
    while (end.socket.valid()) {
        const status_t received = end.receiver.receive(end.socket.get());
        if (received == WOULD_BLOCK) {
            return;
        }
        if (received != OK) {
            end.socket.reset();
        }
        Frame frame;
        while (end.receiver.next(&frame) == OK) {
            if (frame.type == FrameType::kRelease) {
                end.ledger.takeRelease(frame);
                continue;
            }
            uint64_t object = 0;
            if (frame.type == FrameType::kAttach) {
                ipc::AttachHeader header;
                FUZZ_CHECK(frame.size == sizeof(header) && frame.fds.size() == 1);
                std::memcpy(&header, frame.payload, sizeof(header));
                object = header.object;
            } else {
                FUZZ_CHECK(frame.type == FrameType::kTransaction &&
                           frame.size >= sizeof(CallHeader));
                CallHeader header;
                std::memcpy(&header, frame.payload, sizeof(header));
                object = header.object;
                if ((header.flags & FLAG_ONEWAY) == 0 && end.socket.valid()) {
                    const ReplyHeader reply{header.callId, OK, 0};
                    writeInPieces(end.socket.get(), frameBytes(33, 0, {{&reply, sizeof(reply)}}),
                                  {}, {});
                } else if (end.socket.valid()) {
                    // Run at once: the service may send the next.
                    const ipc::OneWayRun run{header.object, 1};
                    writeInPieces(end.socket.get(), frameBytes(38, 0, {{&run, sizeof(run)}}), {},
                                  {});
                }
            }
            // The service calls only what it was handed here.
            FUZZ_CHECK(!end.ledger.inStep() || end.ledger.knows(object));
        }
    }
}

// Waits for the reply to `callId` on `end`, taking every frame before it;
// false when the connection ended first.
bool awaitReply(CallerEnd& end, uint64_t callId, std::chrono::milliseconds bound, Parcel* reply) {
    for (;;) {
        Frame frame;
        const status_t next = end.receiver.next(&frame);
        if (next == OK && frame.type == FrameType::kOneWayRun) {
            takeReply(end, frame);
            continue;
        }
        if (next == OK) {
            FUZZ_CHECK(frame.type == FrameType::kReply && frame.size >= sizeof(ReplyHeader));
            ReplyHeader header;
            std::memcpy(&header, frame.payload, sizeof(header));
            if (header.callId == callId) {
                FUZZ_CHECK(header.status == OK && header.handed == 0 && frame.fds.empty());
                return reply->setData(frame.payload + sizeof(header),
                                      frame.size - sizeof(header)) == OK;
            }
            takeReply(end, frame);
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

// Waits until every reply owed on `end` came, the connection ended, or the
// bound passed.
void awaitOwed(CallerEnd& end, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!end.owed.empty() && end.open) {
        Frame frame;
        const status_t next = end.receiver.next(&frame);
        if (next == OK) {
            takeReply(end, frame);
            continue;
        }
        FUZZ_CHECK(next == NOT_ENOUGH_DATA);
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !awaitReadable(end.socket.get(), left)) {
            return;
        }
        if (end.receiver.receive(end.socket.get()) != OK) {
            end.open = false;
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
// With `numbered`, references may be the caller's own objects handed over
// by number on it instead, as records in `handed`.
std::vector<uint8_t> chooseParcel(InputReader& input, Descriptors* descriptors,
                                  ReturnEnd* numbered = nullptr,
                                  std::vector<HandedObject>* handed = nullptr) {
    Parcel parcel;
    uint32_t objects = 0;  // object entries so far: the next one's index
    const uint8_t entries = input.byte() % 8;
    for (uint8_t i = 0; i < entries; ++i) {
        const uint8_t entry = input.byte();
        const bool object = entry % 8 >= 4 && entry % 8 <= 6;
        if (handed != nullptr && entry % 8 >= 4 && entry % 8 <= 5 && (entry & 0x08) != 0) {
            // A number handed before, or a new one.
            const uint8_t choice = input.byte();
            const uint64_t number = choice < 0x40 && numbered->lastNumber != 0
                                        ? 1 + input.byte() % numbered->lastNumber
                                        : ++numbered->lastNumber;
            handed->push_back({objects++, 0, number, number * 0x9E3779B97F4A7C15u});
            parcel.writeStrongBinder(sp<InertBinder>::make());
            continue;
        }
        objects += object ? 1 : 0;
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
                        lie(end);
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
                    for (auto& each : mServed) {
                        serveReturn(*each);
                    }
                    break;
                case 6:
                    // Waits for everything sent on the connection so far to
                    // be read, when its stream is still in step; briefly,
                    // as the input may have filled the connection with
                    // calls whose handlers wait on the caller. Such a
                    // connection is waited for once: the run stays short.
                    // Then the replies owed come, within the same bound: the
                    // numbers they hand out are known to what follows.
                    if (end.open && end.inStep) {
                        end.inStep = queryInterface(end, kSyncCallId, kSyncBound) == kDescriptor;
                        awaitOwed(end, kSyncBound);
                    }
                    break;
                default:
                    if ((operation & 0x80) != 0) {
                        end.socket.reset();
                        end.open = false;
                    } else if ((operation & 0x20) != 0) {
                        sendRelease(end);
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

    // Ends every connection the caller holds, and every reference's other
    // end; the return connections it serves are read until the service
    // closes them, with every release it sends as it lets go.
    void hangUp() {
        mEnds.clear();
        mKept.clear();
        // Read side by side: the service may be writing to one while what
        // keeps another open waits on that.
        for (;;) {
            std::vector<pollfd> ready;
            for (const auto& each : mServed) {
                if (each->socket.valid()) {
                    ready.push_back({each->socket.get(), POLLIN, 0});
                }
            }
            if (ready.empty() || pollWithin(ready.data(), ready.size(), kPromptBound) <= 0) {
                break;  // all ended, or one is not closed in time: a leak the final check names
            }
            for (auto& each : mServed) {
                serveReturn(*each);
            }
        }
        mServed.clear();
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
            lie(end);
        }
        keep(descriptors);
    }

    // The stream is no longer what the caller meant: the service may read
    // records and return connections it never wrote as such.
    static void lie(CallerEnd& end) {
        end.truthful = false;
        if (end.returns != nullptr) {
            end.returns->ledger.lostStep();
        }
    }

    // A number the service handed out on `end`, or one made up.
    uint64_t chooseNumber(CallerEnd& end) {
        const uint8_t choice = mInput.byte();
        if (choice < 0xC0 && !end.handed.empty()) {
            return std::next(end.handed.begin(), choice % end.handed.size())->first;
        }
        return choice == 0xFF ? UINT64_MAX : mInput.word();
    }

    // The return connection a call brings, last of its descriptors: a
    // stream the caller serves, holds without reading, or closes at once,
    // or a descriptor that is no stream; now and then the flag without it.
    void bringReturn(CallerEnd& end, CallHeader* header, Descriptors* descriptors) {
        const uint8_t kind = mInput.byte();
        header->flags |= ipc::kFlagBringsReturn;
        auto returns = std::make_shared<ReturnEnd>();
        if (!end.truthful) {
            returns->ledger.lostStep();
        }
        end.returns = returns;
        switch (kind % 5) {
            case 0:
            case 1: {
                UniqueFd served;
                streamPair(&served, &returns->socket);
                descriptors->sent.push_back(std::move(served));
                if (kind % 5 == 0) {
                    mServed.push_back(returns);
                } else {
                    mKept.push_back(std::move(returns->socket));
                }
                break;
            }
            case 2: {
                UniqueFd closed;
                streamPair(&closed, &returns->socket);
                descriptors->sent.push_back(std::move(closed));
                returns->socket.reset();
                break;
            }
            case 3:
                makeDescriptor(static_cast<DescriptorKind>(1 + (kind >> 3) % 3), descriptors);
                break;
            default:
                break;  // the flag alone
        }
    }

    // A release frame: of numbers handed out on `end` by the count seen,
    // or one of them, or more than that, or of numbers never handed out,
    // or by nothing; now and then of the wrong size, empty, with too many
    // records or with a descriptor.
    void sendRelease(CallerEnd& end) {
        const uint8_t shape = mInput.byte();
        std::vector<ipc::ReleasedObject> records;
        const size_t count = (shape & 0x0C) == 0x0C   ? ipc::kMaxReleasesPerFrame + 1
                             : (shape & 0x0C) == 0x08 ? 0
                                                      : 1 + (shape & 0x03);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t choice = mInput.byte();
            if (end.handed.empty() || choice >= 0xC0) {
                records.push_back({choice == 0xFF ? 0 : uint64_t{mInput.word()}, 1});
                continue;
            }
            const auto known = std::next(end.handed.begin(), choice % end.handed.size());
            if (choice < 0x40) {
                records.push_back({known->first, known->second});  // every time it was seen
                end.handed.erase(known);
            } else if (choice < 0x80) {
                records.push_back({known->first, 1});
                if (--known->second == 0) {
                    end.handed.erase(known);
                }
            } else {
                records.push_back({known->first, choice < 0xA0 ? known->second + 1 : 0});
            }
        }
        size_t size = records.size() * sizeof(ipc::ReleasedObject);
        if ((shape & 0x0C) == 0x04) {
            size = size + 8 - mInput.byte() % 16;  // a record cut or grown
        }
        std::vector<uint8_t> payload(size);
        if (!records.empty() && size != 0) {
            std::memcpy(payload.data(), records.data(),
                        std::min(size, records.size() * sizeof(ipc::ReleasedObject)));
        }
        Descriptors descriptors;
        if ((shape & 0x10) != 0) {
            makeDescriptor(DescriptorKind::kDevNull, &descriptors);
        }
        send(end,
             frameBytes(37, static_cast<uint16_t>(descriptors.sent.size()),
                        {{payload.data(), payload.size()}}),
             descriptors);
    }

    // A call to the connection's object or, by number, to one the service
    // handed out; it may bring a return connection and hand the caller's
    // own objects over on it as records, true or lying.
    void sendCall(CallerEnd& end, uint8_t operation) {
        CallHeader header{chooseCode(mInput), 0, 0, 0};
        const uint8_t flags = mInput.byte();
        header.flags = (flags & 0x01 ? FLAG_ONEWAY : 0) | (flags & 0x02 ? ipc::kFlagLastCall : 0) |
                       (flags & 0x04 ? static_cast<uint32_t>(mInput.byte()) << 8 : 0);
        // Ids in order, one again, or any; chains none, shared, or any.
        header.callId = flags & 0x08 ? mInput.word() : ++mLastCallId;
        header.chain = flags & 0x10 ? 0 : flags & 0x20 ? 1 : mInput.word();
        header.zero = flags & 0x40 ? 1 : 0;  // a lie
        if ((operation & 0x08) != 0) {
            header.object = chooseNumber(end);
        }
        Descriptors descriptors;
        Descriptors returned;
        if ((operation & 0x10) != 0) {
            bringReturn(end, &header, &returned);
        }
        std::vector<HandedObject> handed;
        ReturnEnd scratch;  // numbers for a connection that has no return connection
        ReturnEnd* numbered = end.returns != nullptr ? end.returns.get() : &scratch;
        const std::vector<uint8_t> parcel = chooseParcel(
            mInput, &descriptors, numbered, (operation & 0x20) != 0 ? &handed : nullptr);
        header.handed = static_cast<uint32_t>(handed.size());
        if ((operation & 0x40) != 0) {
            header.handed = spoilRecords(mInput, &handed);
            lie(end);
        }
        for (const HandedObject& record : handed) {
            numbered->ledger.handed(record.object);
        }
        for (UniqueFd& fd : returned.sent) {
            descriptors.sent.push_back(std::move(fd));  // last, after the parcel's
        }
        uint16_t claimed = static_cast<uint16_t>(descriptors.sent.size());
        if ((operation & 0x80) != 0) {
            claimed = static_cast<uint16_t>(claimed + 1 - mInput.byte() % 3);  // a lie
            lie(end);
        }
        send(end,
             frameBytes(32, claimed,
                        {{&header, sizeof(header)},
                         {handed.data(), handed.size() * sizeof(HandedObject)},
                         {parcel.data(), parcel.size()}}),
             descriptors);
        if (end.inStep && (header.flags & FLAG_ONEWAY) == 0) {
            end.owed.insert(header.callId);
        } else if (end.inStep) {
            ++end.oneWayInFlight[header.object];
        }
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
        // Its header names the object: the connection's own, one handed out
        // by number, or one made up; or the payload is any bytes.
        ipc::AttachHeader header{getuid(), 0, 0};
        if ((operation & 0x08) != 0) {
            header.object = chooseNumber(end);
        }
        if ((operation & 0x10) != 0) {
            header.holder = mInput.word();
        }
        size_t size = sizeof(header);
        const uint8_t* payload = reinterpret_cast<const uint8_t*>(&header);
        if ((operation & 0x80) != 0) {
            payload = mInput.take(mInput.byte() % 24, &size);
        }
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
    std::vector<std::shared_ptr<ReturnEnd>> mServed;  // return connections the caller reads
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
    // the process's own object server, which also watches for deaths) is made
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
        FUZZ_CHECK(fuzz::LiveObjects::awaitNone() && fuzz::awaitNoSockets());
        return true;
    }();
    (void)warm;
    const size_t before = fuzz::openDescriptors();
    fuzz::run(data, size);
    fuzz::checkAllReleased(before);
    return 0;
}
