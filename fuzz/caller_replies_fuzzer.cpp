// A caller's incoming replies: a real reference (the library's RemoteBinder)
// is called from a few threads over a socket pair, and the input plays the
// far end. It answers each call as it likes: success with parcels holding
// real references (some of which come home to the caller's own objects)
// and descriptors, error statuses, replies to calls that gave up, to calls
// answered already and to none, lying descriptor counts, frames in pieces
// or cut short, raw bytes, other frame types, and the end of the stream.
// Its name may be only claimed, and then it may introduce itself, truly or
// not, first or later.
// Replies may hand objects over by number (new ones, ones handed before,
// ones of the caller's own coming home, and records that lie), which the
// callers keep, call and let go of. Whatever came: no crash, every caller
// returns once the stream ends, every release the far end reads is well
// formed and lets go of no more than it was handed, and every object and
// descriptor the input made is released once the stream ends.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"
#include "home_names.h"
#include "made_up_objects.h"
#include "object_server.h"
#include "peer_support.h"
#include "proxy_table.h"
#include "quorlin/service.h"
#include "remote_binder.h"

namespace quorlin::fuzz {
namespace {

using ipc::CallHeader;
using ipc::Frame;
using ipc::FrameReceiver;
using ipc::HandedObject;
using ipc::ReleasedObject;
using ipc::ReplyHeader;
using ipc::UniqueFd;

// What the caller hands out in its calls, and what comes home in replies.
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

// One call a caller thread is to make.
struct CallJob {
    sp<IBinder> reference;
    uint32_t code = 0;
    uint32_t flags = 0;
    bool bounded = false;  // gives up at once unless the reply is there
    uint8_t objects = 0;   // its parcel's: bit 0 an object, bit 1 a descriptor
    // The far end's connection: a reference over it that a reply made is
    // one the far end handed out by number.
    const ipc::CallChannel* channel = nullptr;
};

// A thread that makes the calls it is given, one at a time, and keeps the
// references that came in their replies, linked to their deaths, until it
// is told to let them go. The threads serve every input: starting threads
// for each would take most of its time.
class Caller {
  public:
    Caller() : mDone(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        FUZZ_CHECK(mDone.valid());
        mThread = std::thread([this] { loop(); });
    }
    ~Caller() {
        {
            const std::lock_guard guard(mLock);
            mEnding = true;
        }
        mChanged.notify_all();
        mThread.join();
    }

    bool busy() {
        const std::lock_guard guard(mLock);
        return mJob.has_value();
    }
    void start(const CallJob& job) {
        {
            const std::lock_guard guard(mLock);
            mJob = job;
        }
        mChanged.notify_all();
    }
    // Readable while a call ended and was not yet seen (seen()).
    int doneEvent() const { return mDone.get(); }
    void seen() {
        uint64_t count;
        [[maybe_unused]] const ssize_t ignored = read(mDone.get(), &count, sizeof(count));
    }
    // Waits for the current call to end; false when it is still on at the bound.
    bool awaitIdle(std::chrono::milliseconds bound) {
        std::unique_lock guard(mLock);
        return mChanged.wait_for(guard, bound, [this] { return !mJob.has_value(); });
    }
    // Drops the references kept; only while idle.
    void letGo() {
        const std::lock_guard guard(mLock);
        mKept.clear();
    }
    // One of the references kept that the far end handed out by number, so
    // that a call to it goes to the far end; null when none is kept.
    sp<IBinder> handedReference(uint8_t choice) {
        const std::lock_guard guard(mLock);
        std::vector<sp<IBinder>> handed;
        for (const Kept& kept : mKept) {
            if (kept.handed) {
                handed.push_back(kept.binder);
            }
        }
        return handed.empty() ? nullptr : handed[choice % handed.size()];
    }

  private:
    void loop() {
        std::unique_lock guard(mLock);
        for (;;) {
            mChanged.wait(guard, [this] { return mEnding || mJob.has_value(); });
            if (!mJob.has_value()) {
                return;
            }
            CallJob job = std::move(*mJob);
            guard.unlock();
            std::vector<Kept> kept = call(job);
            job.reference.clear();
            guard.lock();
            for (Kept& binder : kept) {
                mKept.push_back(std::move(binder));
            }
            mJob.reset();
            mChanged.notify_all();
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = write(mDone.get(), &one, sizeof(one));
        }
    }

    struct Kept {
        sp<IBinder> binder;
        bool handed = false;  // by number, over the far end's connection
    };

    static std::vector<Kept> call(const CallJob& job) {
        Parcel data;
        data.writeInt32(static_cast<int32_t>(job.code));
        if ((job.objects & 0x01) != 0) {
            data.writeStrongBinder(sp<PlainObject>::make());
        }
        if ((job.objects & 0x02) != 0) {
            data.writeFileDescriptor(devNull());
        }
        Parcel reply;
        const status_t status =
            job.reference->sendTransaction(job.code, data, &reply, job.flags,
                                           job.bounded ? std::chrono::milliseconds(0) : kNoTimeout);
        std::vector<Kept> kept;
        if (status != OK || (job.flags & FLAG_ONEWAY) != 0) {
            return kept;
        }
        // What came back reads whole, and its references are kept and
        // watched, as a caller that holds on to them does.
        for (const ParcelObject& object : reply.objects()) {
            FUZZ_CHECK(object.binder != nullptr || (object.fd != nullptr && object.fd->get() >= 0));
            if (object.binder != nullptr) {
                auto recipient = sp<Recipient>::make();
                object.binder->linkToDeath(recipient);
                auto* remote = dynamic_cast<ipc::RemoteBinder*>(object.binder.get());
                kept.push_back(
                    {object.binder, remote != nullptr && &remote->channel() == job.channel});
            }
        }
        return kept;
    }

    UniqueFd mDone;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::optional<CallJob> mJob;
    bool mEnding = false;
    std::vector<Kept> mKept;
    std::thread mThread;
};

constexpr status_t kStatuses[] = {OK,        OK, BAD_VALUE, DEAD_OBJECT, TIMED_OUT, BAD_MESSAGE,
                                  INT32_MIN, -1, 1,         0x7FFFFFFF,  NO_MEMORY, UNKNOWN_ERROR};
constexpr size_t kMaxCallers = 3;
constexpr uint32_t kCodes[] = {1, INTERFACE_QUERY_CODE, DESCRIBE_CODE, 0xFFFFFFFF};
// The cookie a claimed far end's name gives: its introduction is true when
// it names this one.
constexpr uint64_t kClaimedCookie = 0xC1A1;

class FarEnd {
  public:
    FarEnd(InputReader& input, size_t callers, bool homeNamed, bool claimed) : mInput(input) {
        UniqueFd near;
        streamPair(&near, &mSocket);
        if (homeNamed) {
            // The far end is named after this very process, as a service it
            // hosts is when the manager passes a connection to it: objects
            // handed by number may come home then.
            FUZZ_CHECK(ipc::bindHomeName(mSocket.get(), ipc::HomeName{getpid(), 1}));
            mReference = ipc::binderForConnection(std::move(near), ipc::NameWitness::kManager);
        } else {
            mReference = sp<ipc::RemoteBinder>::make(std::move(near));
        }
        if (claimed && !homeNamed) {
            // A name that a passer claims, of an object of this very
            // process (the kernel stamps this pid on what the far end
            // writes): a true introduction proves it, and objects handed
            // by number may come home after it.
            static_cast<ipc::RemoteBinder*>(mReference.get())
                ->channel()
                .expectIntroduction(ipc::HomeName{getpid(), kClaimedCookie}, getpid(), true);
        }
        mChannel = &static_cast<ipc::RemoteBinder*>(mReference.get())->channel();
        static Caller* const threads = new Caller[kMaxCallers];  // kept for the process
        for (size_t i = 0; i < callers; ++i) {
            mCallers.push_back(&threads[i]);
            mCallIds.push_back(0);
        }
    }

    void play() {
        while (!mInput.done()) {
            const uint8_t operation = mInput.byte();
            switch (operation % 8) {
                case 0:
                    startCall(operation);
                    break;
                case 1:
                case 2:
                    reply(operation);
                    break;
                case 3: {
                    size_t size = 0;
                    const uint8_t* raw = mInput.take(mInput.byte(), &size);
                    mInStep = false;
                    mLedger.lostStep();
                    writeInPieces(mSocket.get(), {raw, raw + size}, {}, {});
                    break;
                }
                case 4:
                    otherFrame(operation);
                    break;
                case 5:
                    drain();
                    break;
                case 6:
                    if ((operation & 0x80) != 0) {
                        mSocket.reset();  // the far end goes
                    } else if ((operation & 0x40) != 0 && !mKept.empty()) {
                        // A reference given in a reply goes: the caller's
                        // link to its death fires while calls go on.
                        mKept.erase(mKept.begin() + mInput.byte() % mKept.size());
                    } else {
                        ::shutdown(mSocket.get(), SHUT_WR);  // writes no more, still reads
                    }
                    break;
                default:
                    // Lets the callers take what came; briefly, as a call
                    // that is still owed its reply goes on waiting. Idle
                    // ones may then let go of what they kept, and the far
                    // end reads their releases.
                    for (auto& caller : mCallers) {
                        if (caller->awaitIdle(std::chrono::milliseconds(1)) &&
                            (operation & 0x40) != 0) {
                            caller->letGo();
                        }
                    }
                    break;
            }
        }
    }

    // Ends the stream: every caller must then return, and release all it
    // holds with the reference.
    // The far end writes no more but reads on, so that it sees every
    // release the callers send as they let go.
    void end() {
        if (mSocket.valid()) {
            ::shutdown(mSocket.get(), SHUT_WR);
        }
        mKept.clear();
        awaitCallersIdle();
        for (Caller* caller : mCallers) {
            caller->letGo();
        }
        mReference.clear();
        // The callers' side closes once its last reference is gone.
        while (mSocket.valid() && awaitReadable(mSocket.get(), kPromptBound) &&
               mReceiver.receive(mSocket.get()) == OK) {
            takeFrames();
        }
        mSocket.reset();
        mReceiver = FrameReceiver(ipc::kMaxCallPayload);
    }

  private:
    // Every caller returns, while the far end reads what they send: a
    // caller may wait for room to write its call.
    void awaitCallersIdle() {
        const auto end = std::chrono::steady_clock::now() + kPromptBound;
        for (;;) {
            std::vector<pollfd> ready;
            if (mSocket.valid()) {
                ready.push_back({mSocket.get(), POLLIN, 0});
            }
            bool busy = false;
            for (Caller* caller : mCallers) {
                caller->seen();
                if (caller->busy()) {
                    busy = true;
                    ready.push_back({caller->doneEvent(), POLLIN, 0});
                }
            }
            if (!busy) {
                return;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            FUZZ_CHECK(left.count() > 0 &&
                       pollWithin(ready.data(), ready.size(), left) > 0);  // a caller is stuck
            if (mSocket.valid() && ready[0].revents != 0) {
                if (mReceiver.receive(mSocket.get()) == OK) {
                    takeFrames();
                } else {
                    mSocket.reset();
                }
            }
        }
    }

    // A call's frame: its id noted, and the object it calls is the
    // connection's own or one the far end handed out.
    CallHeader takeCall(const Frame& frame) {
        CallHeader header;
        std::memcpy(&header, frame.payload, sizeof(header));
        FUZZ_CHECK(header.object == 0 || !mLedger.inStep() || mLedger.knows(header.object));
        mAsked.push_back(header.callId);
        if ((header.flags & FLAG_ONEWAY) != 0 && mInStep && mSocket.valid()) {
            // Run at once: its caller may send the next.
            const ipc::OneWayRun run{header.object, 1};
            writeInPieces(mSocket.get(), frameBytes(38, 0, {{&run, sizeof(run)}}), {}, {});
        }
        return header;
    }

    // Takes every whole frame that came: calls and releases are checked,
    // and whatever they carried is closed.
    void takeFrames() {
        Frame frame;
        while (mReceiver.next(&frame) == OK) {
            if (frame.type == ipc::FrameType::kRelease) {
                mLedger.takeRelease(frame);
            } else if (frame.type == ipc::FrameType::kTransaction &&
                       frame.size >= sizeof(CallHeader)) {
                takeCall(frame);
            }
        }
    }

    void startCall(uint8_t operation) {
        const size_t index = mInput.byte() % mCallers.size();
        Caller& caller = *mCallers[index];
        if (caller.busy()) {
            return;
        }
        CallJob job;
        job.code = kCodes[(operation >> 3) % std::size(kCodes)];
        job.flags = (operation & 0x80) != 0 ? FLAG_ONEWAY : 0;
        job.bounded = (operation & 0x40) != 0;
        job.objects = mInput.byte();
        job.channel = mChannel;
        // The connection's own object, or one handed out by number.
        job.reference = (operation & 0x20) != 0 ? caller.handedReference(mInput.byte()) : nullptr;
        if (job.reference == nullptr) {
            job.reference = mReference;
        }
        caller.seen();
        caller.start(job);
        // Its frame comes, or the call ends without one (the stream is
        // broken); either way the far end knows where it stands.
        mCallIds[index] = 0;
        for (;;) {
            Frame frame;
            if (mReceiver.next(&frame) == OK) {
                if (frame.type == ipc::FrameType::kRelease) {
                    mLedger.takeRelease(frame);  // released ahead of the call
                    continue;
                }
                if (frame.type == ipc::FrameType::kTransaction &&
                    frame.size >= sizeof(CallHeader)) {
                    const CallHeader header = takeCall(frame);
                    FUZZ_CHECK(header.code == job.code);
                    mCallIds[index] = header.callId;
                }
                return;
            }
            pollfd ready[2] = {{mSocket.get(), POLLIN, 0}, {caller.doneEvent(), POLLIN, 0}};
            // A call neither sent nor ended is stuck.
            FUZZ_CHECK(pollWithin(ready, 2, kPromptBound) > 0);
            if (ready[0].revents != 0) {
                if (mReceiver.receive(mSocket.get()) != OK) {
                    return;
                }
            } else {
                return;  // ended without sending
            }
        }
    }

    // A reply's parcel, with entries the input chose and real descriptors
    // for its objects; with `handed`, references may instead travel as
    // records by number, new or handed before, or coming home to the
    // caller's own objects by their cookies.
    std::vector<uint8_t> replyParcel(Descriptors* descriptors,
                                     std::vector<HandedObject>* handed = nullptr) {
        Parcel parcel;
        uint32_t objects = 0;  // object entries so far: the next one's index
        const uint8_t entries = mInput.byte() % 6;
        for (uint8_t i = 0; i < entries; ++i) {
            const uint8_t entry = mInput.byte();
            if (handed != nullptr && entry % 6 >= 3 && entry % 6 <= 4 && (entry & 0x08) != 0) {
                handed->push_back(handedRecord(objects++));
                parcel.writeStrongBinder(sp<InertBinder>::make());
                continue;
            }
            objects += entry % 6 >= 3 ? 1 : 0;
            switch (entry % 6) {
                case 0:
                    parcel.writeInt32(entry);
                    break;
                case 1:
                    parcel.writeString16(std::u16string(entry % 3, u'r'));
                    break;
                case 2:
                    parcel.writeStrongBinder(nullptr);
                    break;
                case 3:
                case 4: {
                    // A reference: a stream the far end keeps the other
                    // end of, one to the caller's own object (it comes
                    // home), or now and then no stream at all.
                    const uint8_t kind = entry >> 4;
                    if (kind < 4) {
                        UniqueFd end;
                        FUZZ_CHECK(ipc::processObjectServer().exportObject(sp<PlainObject>::make(),
                                                                           getuid(), &end) == OK);
                        descriptors->sent.push_back(std::move(end));
                    } else {
                        makeDescriptor(kind < 13 ? DescriptorKind::kStreamEnd
                                                 : static_cast<DescriptorKind>(kind % 4),
                                       descriptors);
                    }
                    parcel.writeStrongBinder(sp<InertBinder>::make());
                    break;
                }
                default:
                    makeDescriptor(static_cast<DescriptorKind>(
                                       (entry >> 4) % static_cast<int>(DescriptorKind::kCount)),
                                   descriptors);
                    parcel.writeFileDescriptor(devNull());
                    break;
            }
        }
        return {parcel.data(), parcel.data() + parcel.dataSize()};
    }

    // A record for the object entry at `index`: a new number, one handed
    // before, or the caller's own object coming home by its cookie (which
    // it is only where the far end is named after the caller's process).
    HandedObject handedRecord(uint32_t index) {
        const uint8_t choice = mInput.byte();
        if (choice < 0x40 && mLastNumber != 0) {
            const uint64_t number = 1 + mInput.byte() % mLastNumber;
            return {index, 0, number, cookieOf(number)};
        }
        const uint64_t number = ++mLastNumber;
        if (choice >= 0xC0) {
            UniqueFd end;
            FUZZ_CHECK(ipc::processObjectServer().exportObject(sp<PlainObject>::make(), getuid(),
                                                               &end) == OK);
            ipc::HomeName home;
            FUZZ_CHECK(ipc::peerHomeName(end.get(), &home));
            mCookies[number] = home.cookie;
            mKept.push_back(std::move(end));  // the object lives while the far end keeps it
        }
        return {index, 0, number, cookieOf(number)};
    }

    uint64_t cookieOf(uint64_t number) {
        const auto known = mCookies.find(number);
        return known != mCookies.end() ? known->second : number * 0x9E3779B97F4A7C15u;
    }

    void write(const std::vector<uint8_t>& bytes, Descriptors& descriptors) {
        size_t kept = 0;
        const std::vector<size_t> cuts = chooseCuts(bytes.size(), &kept);
        const std::vector<uint8_t> sent(bytes.begin(), bytes.begin() + kept);
        if (!writeInPieces(mSocket.get(), sent, descriptors.sent, cuts) || kept != bytes.size()) {
            mInStep = false;
            mLedger.lostStep();
        }
        for (UniqueFd& fd : descriptors.kept) {
            mKept.push_back(std::move(fd));
        }
    }

    std::vector<size_t> chooseCuts(size_t size, size_t* kept) {
        std::vector<size_t> cuts;
        const uint8_t shape = mInput.byte();
        *kept = size;
        for (int i = 0; i < (shape & 0x03); ++i) {
            cuts.push_back(1 + mInput.word() % size);
        }
        std::sort(cuts.begin(), cuts.end());
        if ((shape & 0x0C) == 0x0C) {
            *kept = mInput.word() % size;  // the rest never comes
        }
        return cuts;
    }

    // Which call a reply names: a caller's current one, one asked before
    // (answered already, or given up on), or any.
    uint64_t chooseCallId() {
        const uint8_t choice = mInput.byte();
        if (choice < 0x80) {
            return mCallIds[choice % mCallIds.size()];
        }
        if (choice < 0xC0 && !mAsked.empty()) {
            return mAsked[choice % mAsked.size()];
        }
        return choice < 0xF0 ? mInput.word() : UINT64_MAX;
    }

    void reply(uint8_t operation) {
        const size_t index = mInput.byte() % mCallers.size();
        ReplyHeader header{(operation & 0x01) != 0 ? mCallIds[index] : chooseCallId(),
                           kStatuses[mInput.byte() % std::size(kStatuses)], 0};
        Descriptors descriptors;
        std::vector<uint8_t> parcel;
        std::vector<HandedObject> handed;
        const bool byNumber = (operation & 0x08) != 0;
        if (header.status == OK || (operation & 0x40) != 0) {
            parcel = replyParcel(&descriptors, byNumber ? &handed : nullptr);
        }
        header.handed = static_cast<uint32_t>(handed.size());
        if (byNumber && (operation & 0x10) != 0) {
            header.handed = spoilRecords(mInput, &handed);
        }
        // Every number written counts as handed, whether or not the caller
        // takes the reply: a release may never exceed it.
        for (const HandedObject& record : handed) {
            mLedger.handed(record.object);
        }
        uint16_t claimed = static_cast<uint16_t>(descriptors.sent.size());
        if ((operation & 0x80) != 0) {
            claimed = static_cast<uint16_t>(claimed + 1 - mInput.byte() % 3);  // a lie
        }
        write(frameBytes(33, claimed,
                         {{&header, sizeof(header)},
                          {handed.data(), handed.size() * sizeof(HandedObject)},
                          {parcel.data(), parcel.size()}}),
              descriptors);
        // A call answered by a whole frame ends, whatever the frame held:
        // it is its reply, or it breaks the stream. Waiting for that here
        // also keeps each run going the same way.
        if (mInStep && header.callId != 0 && header.callId == mCallIds[index]) {
            FUZZ_CHECK(mCallers[index]->awaitIdle(kPromptBound));
        }
    }

    // Frames no service sends: a reply too short or with a nonzero pad, a
    // call, an attach, an unknown type, a report of one-way calls run that
    // lies or has the wrong size; and an introduction, true or lying, of
    // any size, first or after other frames.
    void otherFrame(uint8_t operation) {
        static constexpr uint16_t kTypes[] = {33, 33, 32, 36, 0, 19, 0xFFFF, 38, 39};
        const uint16_t type = kTypes[(operation >> 3) % std::size(kTypes)];
        ReplyHeader header{mCallIds[mInput.byte() % mCallIds.size()], OK, mInput.byte()};
        const size_t length = (operation & 0x80) != 0 ? sizeof(header) : mInput.byte() % 16;
        Descriptors descriptors;
        if ((operation & 0x40) != 0) {
            makeDescriptor(DescriptorKind::kStreamEnd, &descriptors);
        }
        const auto count = static_cast<uint16_t>(descriptors.sent.size());
        if (type == static_cast<uint16_t>(ipc::FrameType::kIntroduce)) {
            const ipc::Introduction introduction{(mInput.byte() & 0x01) != 0 ? kClaimedCookie
                                                                             : header.callId};
            write(
                frameBytes(type, count, {{&introduction, std::min(length, sizeof(introduction))}}),
                descriptors);
            return;
        }
        write(frameBytes(type, count, {{&header, std::min(length, sizeof(header))}}), descriptors);
    }

    // Takes the calls that came, closing what they carried: the caller's
    // objects in them are then released.
    void drain() {
        while (mSocket.valid() && mReceiver.receive(mSocket.get()) == OK) {
            takeFrames();
        }
    }

    InputReader& mInput;
    UniqueFd mSocket;
    FrameReceiver mReceiver{ipc::kMaxCallPayload};
    sp<IBinder> mReference;
    const ipc::CallChannel* mChannel = nullptr;
    std::vector<Caller*> mCallers;
    std::vector<uint64_t> mCallIds;  // each caller's last call sent, 0 for none
    std::vector<uint64_t> mAsked;    // every call id seen
    std::vector<UniqueFd> mKept;
    bool mInStep = true;
    // Numbers the far end wrote in replies, and the cookies of those that
    // are the callers' own objects.
    HandedLedger mLedger;
    uint64_t mLastNumber = 0;
    std::unordered_map<uint64_t, uint64_t> mCookies;
};

void run(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    const uint8_t shape = input.byte();
    FarEnd far(input, 1 + shape % kMaxCallers, (shape & 0x80) != 0, (shape & 0x40) != 0);
    far.play();
    far.end();
}

}  // namespace
}  // namespace quorlin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorlin;
    // What the library makes once and keeps for the process (the object
    // server, which also watches for deaths) is made before any input counts
    // descriptors: a call that hands out an object and a reply that
    // brings a reference, which is linked to its death.
    static const bool warm = [] {
        // Three callers (each thread keeps a waker of its own), the first
        // answered with a reference and an object of its own coming home.
        const uint8_t script[] = {2, 0x00, 0, 0x03, 0x00, 1,    0,    0x00, 2,
                                  0, 0x01, 0, 0,    0x02, 0x45, 0x03, 0x00, 0x07};
        fuzz::run(script, sizeof(script));
        fuzz::devNull();  // opened at its first use, kept open
        FUZZ_CHECK(fuzz::LiveObjects::awaitNone() && fuzz::awaitNoSockets());
        return true;
    }();
    (void)warm;
    const size_t before = fuzz::openDescriptors();
    fuzz::run(data, size);
    fuzz::checkAllReleased(before);
    return 0;
}
