// quorlin-fuzz-seeds FOLDER: writes the seed inputs of each fuzz target into
// FOLDER/<target>/, built with the platform's own encoders so that they stay
// true to the wire. The seeds are committed; run this again after a change
// to the wire encoding.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame.h"
#include "ipc_limits.h"
#include "quorlin/binder.h"
#include "quorlin/parcel.h"

namespace {

using namespace quorlin;
using Bytes = std::vector<uint8_t>;

void save(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(folder);
    std::ofstream file(folder / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes bytesOf(const Parcel& parcel) {
    return {parcel.data(), parcel.data() + parcel.dataSize()};
}

Bytes frame(uint16_t type, const Bytes& payload, uint16_t fdCount = 0, uint32_t claimed = 0) {
    ipc::FrameHeader header{claimed != 0 ? claimed : static_cast<uint32_t>(payload.size()), type,
                            fdCount};
    Bytes bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes nameParcel(const char* name) {
    Parcel parcel;
    parcel.writeString16(String16(name));
    return bytesOf(parcel);
}

Bytes callParcel() {
    Parcel parcel;
    parcel.writeInterfaceToken(String16("alpha.IAlpha"));
    parcel.writeInt32(-5);
    parcel.writeString16(String16("hi\n\x1b"));
    parcel.writeStrongBinder(nullptr);
    return bytesOf(parcel);
}

// The kinds of eight bytes, one word, and counted bytes, at their edges.
Bytes valuesParcel() {
    Parcel parcel;
    parcel.writeInt64(INT64_MIN);
    parcel.writeBool(true);
    parcel.writeDouble(-0.0);
    parcel.writeString8(std::string_view("\xc3\xa9\0\x1b\xf0\x9f\x98\x80\"", 9));
    parcel.writeByteArray({0x0a, 0x00, 0xff});
    parcel.writeByteArray({});
    parcel.writeString8("");
    return bytesOf(parcel);
}

class SeedBinder : public IBinder {
  protected:
    status_t transact(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return INVALID_OPERATION;
    }
};

// Every kind, objects among them: binders and descriptors, numbered in order.
Bytes objectsParcel() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Parcel parcel;
    parcel.writeInterfaceToken(String16("alpha.IAlpha"));
    parcel.writeStrongBinder(sp<SeedBinder>::make());
    parcel.writeInt32(3);
    parcel.writeFileDescriptor(fd);
    parcel.writeStrongBinder(nullptr);
    parcel.writeFileDescriptor(fd);
    parcel.writeString16(String16("x"));
    close(fd);
    if (parcel.objects().size() != 3) {
        std::fprintf(stderr, "quorlin-fuzz-seeds: no descriptor for the objects seed\n");
        std::exit(1);
    }
    return bytesOf(parcel);
}

Bytes concat(std::initializer_list<Bytes> pieces) {
    Bytes all;
    for (const Bytes& piece : pieces) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

Bytes withShape(uint8_t shape, const Bytes& stream) {
    Bytes bytes{shape};
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

void frameParcelSeeds(const std::filesystem::path& folder) {
    const Bytes call = concat({Bytes{7, 0, 0, 0, 0, 0, 0, 0}, callParcel()});
    const Bytes reply = concat({Bytes{0, 0, 0, 0}, callParcel()});
    save(folder, "parcel-every-kind", callParcel());
    save(folder, "parcel-with-objects", objectsParcel());
    save(folder, "parcel-of-values", valuesParcel());
    // A string8 of one byte that starts a two-byte character, then a bool of 2.
    save(folder, "string8-cut-short", Bytes{10, 0, 0, 0, 1, 0, 0, 0, 0xc3, 0, 0, 0});
    save(folder, "bool-of-two", Bytes{8, 0, 0, 0, 2, 0, 0, 0});
    save(folder, "reply-of-values",
         withShape(0x35, frame(33, concat({{0, 0, 0, 0}, valuesParcel()}))));
    // Descriptor entries that refer to objects 1 then 0.
    save(folder, "objects-out-of-order", Bytes{6, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0});
    save(folder, "frame-of-objects", withShape(0x13, frame(1, objectsParcel())));
    save(folder, "register-whole", withShape(0x1F, frame(1, nameParcel("alpha"))));
    save(folder, "lookup-bytewise", withShape(0x10, frame(2, nameParcel("alpha"))));
    save(folder, "list-and-lookup",
         withShape(0x12, concat({frame(3, nameParcel("")), frame(2, nameParcel("beta"))})));
    save(folder, "transaction", withShape(0x36, frame(32, call)));
    save(folder, "reply-small-chunks", withShape(0x32, frame(33, reply)));
    save(folder, "incoming-claims-descriptor",
         withShape(0x17,
                   frame(19, concat({nameParcel("alpha"), Bytes{2, 0, 0, 0, 1, 0, 0, 0}}), 1)));
    save(folder, "oversized-claim", withShape(0x08, frame(2, {}, 0, 0xFFFFFFFF)));
    // The first 13 bytes of one frame (iterators of two copies would
    // mix two buffers).
    const Bytes replyFrame = frame(33, reply);
    save(folder, "half-frame", withShape(0x13, Bytes(replyFrame.begin(), replyFrame.begin() + 13)));
    save(folder, "empty-frames", withShape(0x04, concat({frame(0, {}), frame(0xFFFF, {})})));
}

// Operations of the manager harness: 2 sends a ready-made request (type,
// name length, units), 3 lets the manager run, 1 a frame of any type.
void managerSeeds(const std::filesystem::path& folder) {
    const Bytes registerAbc = {0x02, 0, 3, 0, 1, 2};
    const Bytes lookupAlpha = {0x82, 1, 0};
    const Bytes listAll = {0x02, 2, 0};
    const Bytes runAndRead = {0x83};
    const Bytes runOnly = {0x03};
    Bytes lookupFrame = {0x01, 1};
    const Bytes name = nameParcel("alpha");
    lookupFrame.push_back(static_cast<uint8_t>(name.size()));
    lookupFrame.push_back(0);
    lookupFrame.insert(lookupFrame.end(), name.begin(), name.end());
    // A shared lookup (the harness's frame type 12) of the owner's two
    // names and one that no one has.
    Bytes sharedFrame = {0x01, 12};
    Bytes names = nameParcel("alpha");
    for (const char* more : {"beta", "none"}) {
        const Bytes next = nameParcel(more);
        names.insert(names.end(), next.begin(), next.end());
    }
    sharedFrame.push_back(static_cast<uint8_t>(names.size()));
    sharedFrame.push_back(0);
    sharedFrame.insert(sharedFrame.end(), names.begin(), names.end());
    const Bytes descriptorFrame = {0x81, 1, 0, 0};
    const Bytes replyTypeFrame = {0x01, 8, 0, 0};
    const Bytes garbage = {0x00, 6, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};

    save(folder, "register-as-root", concat({{0}, registerAbc, runAndRead}));
    save(folder, "register-unprivileged", concat({{2}, registerAbc, runAndRead}));
    save(folder, "take-someone-elses-name", concat({{1}, {0x82, 0, 0}, runAndRead}));
    save(folder, "lookups-left-unread",
         concat({{0}, lookupAlpha, lookupAlpha, lookupAlpha, runOnly, lookupAlpha, runOnly}));
    save(folder, "list-then-lookup-frame", concat({{0}, listAll, runAndRead, lookupFrame}));
    save(folder, "shared-lookup", concat({{0}, sharedFrame, runAndRead, runAndRead}));
    save(folder, "sends-a-descriptor", concat({{0}, descriptorFrame, runOnly}));
    save(folder, "sends-a-reply-type", concat({{0}, replyTypeFrame, runOnly}));
    save(folder, "garbage", concat({{0}, garbage, runOnly}));
}

Bytes words(std::initializer_list<std::string> list) {
    Bytes bytes;
    for (const std::string& word : list) {
        if (!bytes.empty()) {
            bytes.push_back(0);
        }
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    return bytes;
}

void toolSeeds(const std::filesystem::path& folder) {
    save(folder, "list", words({"list"}));
    save(folder, "check", words({"check", "alpha"}));
    save(folder, "check-hostile-name", words({"check", "e\x1b[2Jvil\n"}));
    save(folder, "call-every-kind", words({"call", "alpha", "7", "i32", "5", "s16", "hi", "null"}));
    save(folder, "call-intent",
         words({"call", "alpha", "1", "intent", "action=view", "data=content://x", "type=t",
                "launchFlags=16", "component=a/b", "categories=x", "i32", "2"}));
    save(folder, "call-bad-utf8",
         words({"call", "alpha", "1", "s16", "\xff\xfe\xc3\x28\xed\xa0\x80"}));
    save(folder, "call-dead", words({"call", "dead", "3"}));
    save(folder, "call-silent", words({"call", "silent", "3"}));
    save(folder, "call-vanished", words({"call", "gone", "3"}));
    save(folder, "call-unknown-word", words({"call", "alpha", "1", "bogus", "i32"}));
    save(folder, "options", words({"-h?x", "-", "--", "list"}));
}

// Inputs of the generated-dispatch harness: a shape byte (service: 0
// counter, 1 callback, 2 every type; 0x04 the interface token first, 0x08
// one way, 0x10 the method fails), a code byte, then the call's entries.
Bytes dispatchCall(uint8_t shape, uint8_t code, const Parcel& entries) {
    return concat({Bytes{shape, code}, bytesOf(entries)});
}

void generatedDispatchSeeds(const std::filesystem::path& folder) {
    constexpr uint8_t kToken = 0x04, kOneway = 0x08, kFails = 0x10;
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Parcel none;
    Parcel delta;
    delta.writeInt32(7);
    Parcel message;
    message.writeString16(String16("hi"));
    Parcel post;
    post.writeString16(String16("hi"));
    post.writeStrongBinder(sp<SeedBinder>::make());
    Parcel every;
    every.writeInt32(-7);
    every.writeInt64(INT64_MIN);
    every.writeBool(true);
    every.writeDouble(0.5);
    every.writeString16(String16("s"));
    every.writeString8("x");
    every.writeByteArray({0, 1, 0xFF});
    every.writeFileDescriptor(fd);
    every.writeStrongBinder(sp<SeedBinder>::make());
    every.writeStrongBinder(nullptr);
    close(fd);
    Parcel wrongType;
    wrongType.writeString16(String16("1"));
    Parcel leftOver;
    leftOver.writeInt32(1);
    leftOver.writeInt32(2);

    save(folder, "counter-add", dispatchCall(kToken, 1, delta));
    save(folder, "counter-count", dispatchCall(kToken, 2, none));
    save(folder, "counter-post-oneway", dispatchCall(kToken | kOneway, 3, post));
    save(folder, "counter-spawn", dispatchCall(kToken, 4, none));
    save(folder, "counter-snapshot", dispatchCall(kToken, 5, none));
    save(folder, "counter-add-fails", dispatchCall(kToken | kFails, 1, delta));
    save(folder, "counter-add-wrong-type", dispatchCall(kToken, 1, wrongType));
    save(folder, "counter-add-missing", dispatchCall(kToken, 1, none));
    save(folder, "counter-add-left-over", dispatchCall(kToken, 1, leftOver));
    save(folder, "counter-add-no-token", dispatchCall(0, 1, delta));
    save(folder, "counter-unknown-code", dispatchCall(kToken, 6, none));
    save(folder, "callback-notify", dispatchCall(1 | kToken | kOneway, 1, message));
    save(folder, "every-type-echo", dispatchCall(2 | kToken, 1, every));
    save(folder, "every-type-who", dispatchCall(2 | kToken, 2, none));
    save(folder, "describe", dispatchCall(2, 0xE1, none));
}

// Scripts of the service-stream harness: a shape byte (0x01 two objects,
// 0x02 no credentials), then operations. A call (0/1, 0x80 lies about its
// descriptors) is a code byte (0 query, 1 describe, 2 any; 3 | handler << 2,
// then a byte), a flags byte (0x01 one way, 0x02 last call, 0x10 no chain),
// a parcel (a count, then entries: 0 int32, 4 | kind << 4 a reference, 6 a
// descriptor), a byte that may spoil it and a byte of cuts. 2 attaches a
// connection, 3 raw bytes, 4 picks a connection, 5 reads replies, 6 waits
// for the connection to be read, 7 connects again (0x87 hangs up, 0x47
// closes the other end of a reference passed). Objects by number: a call
// with 0x08 names a number (a byte: below 0xC0 one handed out, else a
// word), with 0x10 brings a return connection (a byte: 0 served, 1 held,
// 2 closed, 3 no stream), with 0x20 hands references over as records (a
// reference entry with 0x08, then 0x80 a new number or 0x00 and a byte one
// before), with 0x40 spoils the records; 0x27 sends a release (a shape,
// then a byte per record: below 0x40 the count seen, 0x80 one too many,
// 0xA0 zero); 0x0A attaches to a number.
void serviceStreamSeeds(const std::filesystem::path& folder) {
    const Bytes intEntry = {0x00, 0x07, 0x00};
    const Bytes streamReference = {0x44};
    const Bytes homeReference = {0x04};
    const Bytes descriptor = {0x06};
    const Bytes pipeDescriptor = {0x16};
    const Bytes whole = {0x00, 0x00};  // nothing spoiled, no cuts
    const Bytes wait = {0x06};
    const Bytes read = {0x05};
    auto call = [](uint8_t handler, uint8_t flags, const Bytes& entries, uint8_t count,
                   const Bytes& tail) {
        return concat(
            {{0x00, static_cast<uint8_t>(3 | handler << 2), 0x01, flags, count}, entries, tail});
    };
    const Bytes references = concat({intEntry, streamReference, homeReference, descriptor});

    save(folder, "echo-references",
         concat({{0x00}, call(0, 0x10, references, 4, whole), wait, read}));
    save(folder, "keep-then-call-back",
         concat({{0x00},
                 call(3, 0x10, concat({streamReference, homeReference}), 2, whole),
                 call(4, 0x10, concat({streamReference, homeReference}), 2, whole),
                 wait,
                 read}));
    save(folder, "one-way-then-read-all",
         concat({{0x00},
                 call(0, 0x11, references, 4, whole),
                 call(5, 0x10, concat({intEntry, pipeDescriptor}), 2, whole),
                 wait,
                 read}));
    save(folder, "hand-out-and-fail",
         concat({{0x01},
                 call(2, 0x10, {}, 0, whole),
                 call(1, 0x10, {}, 0, whole),
                 {0x04, 0x01},
                 call(2, 0x20, {}, 0, whole),
                 wait,
                 read}));
    save(folder, "attach-then-call-on-it",
         concat({{0x00},
                 {0x02, 0x00},
                 wait,
                 {0x04, 0x01},
                 call(0, 0x10, references, 4, whole),
                 wait,
                 read}));
    save(folder, "attach-a-pipe", concat({{0x00}, {0x02, 0xC1}, wait}));
    save(folder, "call-in-pieces",
         concat({{0x00},
                 call(0, 0x10, references, 4, {0x00, 0x03, 0x03, 0x00, 0x09, 0x00, 0x1A, 0x00}),
                 wait,
                 read}));
    save(folder, "cut-short-then-hang-up",
         concat({{0x00}, call(0, 0x10, references, 4, {0x00, 0x0C, 0x1F, 0x00}), {0x87}}));
    save(folder, "descriptor-count-lies",
         concat(
             {{0x00}, {0x80, 0x03, 0x00, 0x10, 0x01}, streamReference, {0x00, 0x00, 0x00}, wait}));
    save(folder, "reference-dies-while-kept",
         concat({{0x00},
                 call(3, 0x10, concat({streamReference, streamReference}), 2, whole),
                 wait,
                 {0x47, 0x00},
                 call(4, 0x10, {}, 0, whole),
                 wait,
                 read}));
    save(folder, "raw-bytes",
         concat({{0x00}, {0x03, 0x06, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00}, wait}));
    save(folder, "last-call-then-more",
         concat({{0x02}, call(0, 0x12, {}, 0, whole), call(0, 0x10, {}, 0, whole), wait, read}));
    // Calls by number, releases, return connections and records.
    auto numbered = [](uint8_t operation, uint8_t handler, const Bytes& before,
                       const Bytes& entries, uint8_t count, const Bytes& tail) {
        return concat({{operation, static_cast<uint8_t>(3 | handler << 2), 0x00, 0x10},
                       before,
                       {count},
                       entries,
                       tail});
    };
    // The code's high byte 0: a multiple of 3 keeps the handler the one named.
    const Bytes handOut = {0x00, 0x0B, 0x00, 0x10, 0x00, 0x00, 0x06};
    const Bytes newNumber = {0x4C, 0x80};
    const Bytes sameNumber = {0x4C, 0x00, 0x00};
    save(folder, "call-by-number",
         concat({{0x00}, handOut, numbered(0x08, 0, {0x00}, {}, 0, {0x00}), wait, read}));
    save(folder, "call-made-up-number",
         concat({{0x00}, handOut, numbered(0x08, 0, {0xFF}, {}, 0, {0x00}), wait, read}));
    save(folder, "release-then-call-by-number",
         concat({{0x00},
                 handOut,
                 {0x27, 0x01, 0x00, 0x00, 0x00},
                 numbered(0x08, 0, {0x00, 0x01, 0x00}, {}, 0, {0x00}),
                 wait,
                 read}));
    save(folder, "release-one-too-many", concat({{0x00}, handOut, {0x27, 0x00, 0x80, 0x00}, wait}));
    save(folder, "release-zero-and-unknown",
         concat({{0x00}, handOut, {0x27, 0x01, 0xA0, 0xC0, 0x34, 0x12, 0x00}, wait}));
    save(folder, "release-wrong-size",
         concat({{0x00}, handOut, {0x27, 0x04, 0x00, 0x03, 0x00}, wait}));
    save(folder, "release-nothing", concat({{0x00}, {0x27, 0x08, 0x00}, wait}));
    save(folder, "release-too-many-records", concat({{0x00}, handOut, {0x27, 0x0C}}));
    save(folder, "return-with-handed-echoed",
         concat({{0x00},
                 numbered(0x30, 0, {0x00}, concat({newNumber, sameNumber, intEntry}), 3, whole),
                 wait,
                 read,
                 {0x04, 0x00},
                 read}));
    save(folder, "return-kept-and-called-back",
         concat({{0x00},
                 numbered(0x30, 3, {0x00}, concat({newNumber, newNumber}), 2, whole),
                 numbered(0x20, 4, {}, concat({sameNumber, streamReference}), 2, whole),
                 wait,
                 read}));
    save(folder, "return-held-unread",
         concat({{0x00}, numbered(0x30, 3, {0x01}, newNumber, 1, whole), wait, read}));
    save(folder, "return-not-a-stream",
         concat({{0x00}, numbered(0x30, 0, {0x03}, newNumber, 1, whole), wait}));
    save(folder, "two-returns-in-a-row",
         concat({{0x00},
                 numbered(0x30, 3, {0x00}, newNumber, 1, whole),
                 numbered(0x30, 4, {0x00}, newNumber, 1, whole),
                 wait,
                 read}));
    save(folder, "handed-without-return",
         concat({{0x00}, numbered(0x20, 0, {}, newNumber, 1, whole), wait}));
    save(folder, "handed-out-of-order",
         concat({{0x00},
                 numbered(0x70, 0, {0x00}, concat({newNumber, newNumber}), 2,
                          {0x00, 0x00, 0x00, 0x00}),
                 wait}));
    save(folder, "handed-at-a-descriptor",
         concat({{0x00},
                 numbered(0x70, 0, {0x00}, concat({newNumber, descriptor}), 2,
                          {0x00, 0x01, 0x00, 0x01, 0x00}),
                 wait}));
    save(folder, "handed-count-lies",
         concat({{0x00},
                 numbered(0x70, 0, {0x00}, newNumber, 1, {0x00, 0x80, 0x00, 0x00, 0x00}),
                 wait}));
    save(folder, "attach-by-number",
         concat({{0x00},
                 handOut,
                 {0x0A, 0x00, 0x00, 0x00},
                 wait,
                 {0x04, 0x01},
                 call(0, 0x10, {}, 0, {0x00}),
                 wait,
                 read}));
    // Once held for as long as the connection lasted: the objects handed
    // over with a call to a number never handed out.
    save(folder, "made-up-number-with-handed",
         concat({{0x00}, numbered(0x38, 0, {0xFF, 0x00}, newNumber, 1, whole), wait, read}));
    save(folder, "attach-made-up-number", concat({{0x00}, {0x0A, 0x00, 0xFF, 0x00}, wait}));
    save(folder, "query-describe-any",
         concat({{0x00},
                 {0x00, 0x00, 0x10, 0x00, 0x00, 0x00},
                 {0x00, 0x01, 0x10, 0x00, 0x00, 0x00},
                 {0x00, 0x02, 0x34, 0x12, 0x78, 0x56, 0x10, 0x00, 0x00, 0x00},
                 wait,
                 read}));
}

// Scripts of the caller-replies harness: a shape byte (1 to 3 callers),
// then operations. 0 starts a call (0x40 one that gives up at once, 0x80
// one way; a caller byte, then its objects: 0x01 one, 0x02 a descriptor).
// 1 answers a caller's call, 2 a call id chosen by a byte (under 0x80 a
// caller's, under 0xC0 one asked before, else any); then a status byte, a
// parcel (a count, then entries: 0 int32, 3 | kind << 4 a reference, kind
// under 4 coming home, 5 a descriptor), 0x80 a lie about its descriptors,
// and a byte of cuts. 3 raw bytes, 4 another frame, 5 reads the calls,
// 6 ends the stream (0x86 closes it, 0x46 closes instead the other end of
// a reference given), 7 waits for the callers (0x47 then lets them go of
// what they kept). Shape 0x80 names the far end after the callers'
// process. By number: a call with 0x20 goes to a reference handed out
// (then a byte); an answer with 0x08 hands references over as records (a
// reference entry with 0x08, then a byte: 0x80 a new number, 0x00 and a
// byte one before, 0xC0 a caller's own object), with 0x10 spoils them.
// Shape 0x40 makes the far end's name a claim; 0x8C writes another frame
// that is an introduction (two bytes, then 0x01 true, 0x00 lying).
void callerRepliesSeeds(const std::filesystem::path& folder) {
    const Bytes call = {0x00, 0x00, 0x03};
    const Bytes secondCall = {0x00, 0x01, 0x00};
    const Bytes references = {0x04, 0x45, 0x03, 0x05, 0x00};
    const Bytes ok = {0x00};
    const Bytes whole = {0x00};
    auto answer = [](uint8_t caller, const Bytes& status, const Bytes& parcel, const Bytes& cuts) {
        return concat({{0x01, caller}, status, parcel, cuts});
    };

    save(folder, "answer-with-references",
         concat({{0x00}, call, answer(0, ok, references, whole), {0x05, 0x07}}));
    save(folder, "error-status", concat({{0x00}, call, answer(0, {0x02}, {}, whole), {0x07}}));
    save(folder, "error-status-with-descriptors",
         concat({{0x00}, call, {0x41, 0x00, 0x02}, references, whole, {0x07}}));
    save(folder, "late-reply",
         concat({{0x00},
                 {0x40, 0x00, 0x00},
                 {0x07},
                 {0x02, 0x00, 0x80, 0x00, 0x00},
                 whole,
                 call,
                 answer(0, ok, {0x00}, whole),
                 {0x07}}));
    save(
        folder, "duplicate-reply",
        concat({{0x00}, call, answer(0, ok, {0x00}, whole), answer(0, ok, {0x00}, whole), {0x07}}));
    save(folder, "unknown-call-id",
         concat({{0x00}, call, {0x02, 0x00, 0xC0, 0x34, 0x12, 0x00, 0x00}, whole, {0x07}}));
    save(folder, "reply-in-pieces",
         concat({{0x00},
                 call,
                 answer(0, ok, references, {0x03, 0x03, 0x00, 0x11, 0x00, 0x19, 0x00}),
                 {0x07}}));
    save(folder, "two-callers-out-of-order",
         concat({{0x01},
                 call,
                 secondCall,
                 answer(1, ok, {0x01, 0x00}, whole),
                 answer(0, ok, references, whole),
                 {0x07}}));
    save(folder, "half-reply-then-end",
         concat({{0x00}, call, answer(0, ok, references, {0x0C, 0x0A, 0x00}), {0x86}}));
    save(folder, "one-way-and-shut-down", concat({{0x02}, {0x80, 0x00, 0x01}, call, {0x06, 0x07}}));
    save(folder, "descriptor-count-lies",
         concat({{0x00}, call, {0x81, 0x00, 0x00, 0x01, 0x45, 0x02}, whole, {0x07}}));
    save(folder, "given-reference-dies",
         concat({{0x00},
                 call,
                 answer(0, ok, references, whole),
                 {0x46, 0x00},
                 call,
                 answer(0, ok, {0x00}, whole),
                 {0x07}}));
    save(folder, "other-frames",
         concat({{0x00}, call, {0x04, 0x00, 0x00, 0x08}, {0x0C, 0x00, 0x01, 0x10}, {0x07}}));

    // Replies that hand objects over by number: entry 0x0F is a reference
    // as a record, then 0x80 a new number, 0x00 0x00 the first again, 0xC0
    // one of the caller's own by its cookie. 0x47 lets go of what was kept.
    const Bytes newNumber = {0x0F, 0x80};
    const Bytes sameNumber = {0x0F, 0x00, 0x00};
    auto byNumber = [](uint8_t flags, uint8_t status, const Bytes& entries, uint8_t count,
                       const Bytes& tail) {
        return concat({{static_cast<uint8_t>(0x09 | flags), 0x00, status, count}, entries, tail});
    };
    save(folder, "handed-by-number",
         concat({{0x00},
                 call,
                 byNumber(0, 0x00, concat({newNumber, sameNumber, {0x00}}), 3, whole),
                 {0x07, 0x47, 0x05}}));
    save(folder, "handed-then-called",
         concat({{0x00},
                 call,
                 byNumber(0, 0x00, newNumber, 1, whole),
                 {0x20, 0x00, 0x00, 0x00},
                 answer(0, ok, {0x00}, whole),
                 {0x07, 0x47, 0x05}}));
    save(folder, "handed-out-of-order",
         concat({{0x00},
                 call,
                 byNumber(0x10, 0x00, concat({newNumber, newNumber}), 2, {0x00, 0x00, 0x00}),
                 {0x07}}));
    save(folder, "handed-count-lies",
         concat({{0x00},
                 call,
                 byNumber(0x10, 0x00, concat({newNumber, newNumber}), 2, {0x82, 0x00, 0x00, 0x00}),
                 {0x07}}));
    save(folder, "handed-at-a-descriptor",
         concat({{0x00},
                 call,
                 byNumber(0x10, 0x00, concat({newNumber, {0x05}}), 2, {0x01, 0x00, 0x01, 0x00}),
                 {0x07}}));
    save(folder, "handed-with-error-status",
         concat({{0x00}, call, byNumber(0x40, 0x02, newNumber, 1, whole), {0x07}}));
    save(folder, "handed-comes-home",
         concat({{0x80},
                 call,
                 byNumber(0, 0x00, concat({{0x0F, 0xC0}, sameNumber}), 2, whole),
                 {0x07, 0x47}}));

    // Introductions on a claimed connection: true and first (the caller's
    // own object then comes home), lying, and true but late.
    auto introduction = [](bool truthful) {
        return Bytes{0x8C, 0x00, 0x00, static_cast<uint8_t>(truthful ? 0x01 : 0x00), 0x00};
    };
    save(folder, "introduced-then-handed-home",
         concat({{0x40},
                 introduction(true),
                 call,
                 byNumber(0, 0x00, concat({{0x0F, 0xC0}, sameNumber}), 2, whole),
                 {0x07, 0x47}}));
    save(folder, "introduction-lies",
         concat({{0x40}, introduction(false), call, answer(0, ok, references, whole), {0x07}}));
    save(folder, "introduced-late",
         concat({{0x40}, call, answer(0, ok, {0x00}, whole), introduction(true), call, {0x07}}));
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: quorlin-fuzz-seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    frameParcelSeeds(folder / "frame_parcel");
    callerRepliesSeeds(folder / "caller_replies");
    generatedDispatchSeeds(folder / "generated_dispatch");
    managerSeeds(folder / "manager");
    serviceStreamSeeds(folder / "service_stream");
    toolSeeds(folder / "tool_arguments");
    return 0;
}
