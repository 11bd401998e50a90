// Parcel: typed, checked reads; the wire encoding's checks; objects and who
// owns their descriptors; the one-line rendering.
#include "quorlin/parcel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <thread>
#include <type_traits>

#include "buffer_cache.h"
#include "in_memory_platform.h"
#include "quorlin/binder.h"
#include "tool_runner.h"

namespace quorlin {
namespace {

using testing::FakeBinder;
using testing::OutputCapture;

// Returns whatever `print` writes to `aout` while the capture is active, so rendering tests can
// compare a whole line as a string.
std::string printed(const Parcel& parcel) {
    OutputCapture capture;
    parcel.print(aout, 0);
    return capture.out();
}

// Packs each 32-bit value into four bytes in the machine's byte order. For example, `words({3,
// 1})` gives 8 bytes, which is how the malformed-input cases spell out entries word by word.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

// `count` descriptor entries, referring to objects 0, 1, 2...
std::vector<uint8_t> descriptorEntries(uint32_t count) {
    // An empty vector is returned for a count of zero.
    std::vector<uint8_t> bytes;
    for (uint32_t index = 0; index < count; ++index) {
        // Each entry is two words: the kind that the malformed cases call a descriptor object,
        // then the object's index. Two entries therefore take 16 bytes.
        const std::vector<uint8_t> entry = words({6, index});
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

// Close-on-exec keeps the descriptor from leaking into any process started by a test helper. As
// with `open`, -1 comes back on failure.
int openDevNull() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// `F_GETFD` fails with -1 for a number that is not an open descriptor, so this checks whether a
// descriptor was closed without touching it.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Objects as a transport might hand them over, one letter each: b a binder,
// f a descriptor, e an empty binder, n a descriptor object without one, x
// an object of no known kind.
std::vector<ParcelObject> objectsOf(std::string_view letters) {
    std::vector<ParcelObject> objects;
    for (const char letter : letters) {
        // The default is a binder-kind object holding neither a binder nor a descriptor. That is
        // what the letter 'e' produces, because no branch below changes it.
        ParcelObject object{ParcelObject::Kind::kBinder, nullptr, nullptr};
        if (letter == 'b') {
            object.binder = sp<FakeBinder>::make("x");
        } else if (letter == 'f' || letter == 'n') {
            object.kind = ParcelObject::Kind::kFileDescriptor;
            // A descriptor made here is owned by the shared `ParcelFd`. The tests then expect it
            // to be closed when a refused parcel drops its objects.
            object.fd = letter == 'f' ? std::make_shared<const ParcelFd>(openDevNull()) : nullptr;
        } else if (letter == 'x') {
            // A kind value with no named enumerator, used to check that the parcel refuses objects
            // it cannot classify.
            object.kind = static_cast<ParcelObject::Kind>(7);
        }
        // Moving keeps the binder and descriptor references as they are, without copying them.
        objects.push_back(std::move(object));
    }
    return objects;
}

// Collects the raw descriptor numbers before the objects are moved into a parcel, so a test can
// check afterwards that they were closed.
std::vector<int> descriptorsIn(const std::vector<ParcelObject>& objects) {
    std::vector<int> descriptors;
    for (const ParcelObject& object : objects) {
        if (object.fd != nullptr) {
            descriptors.push_back(object.fd->get());
        }
    }
    return descriptors;
}

// Each entry is rendered as a short tag, with its value where it has one. A null binder shows as
// "null", while a real binder or descriptor shows only its kind.
TEST(ParcelPrint, RendersEveryKindOnOneLine) {
    Parcel parcel;
    // An empty parcel still prints its brackets.
    EXPECT_EQ(printed(parcel), "Parcel()");
    parcel.writeInterfaceToken(String16("alpha.IAlpha"));
    parcel.writeInt32(-5);
    parcel.writeString16(String16("hi"));
    parcel.writeStrongBinder(nullptr);
    parcel.writeStrongBinder(sp<FakeBinder>::make("x"));
    parcel.writeFileDescriptor(STDERR_FILENO);
    EXPECT_EQ(printed(parcel),
              "Parcel(token \"alpha.IAlpha\", i32 -5, s16 \"hi\", null, binder, fd)");
}

TEST(ParcelPrint, AFailedTransactionShowsOnlyItsStatus) {
    Parcel parcel;
    parcel.writeInt32(1);
    // The test expects an error status to discard the written data, which is why the size is zero
    // after it.
    parcel.setError(DEAD_OBJECT);
    EXPECT_EQ(printed(parcel), "Parcel(error DEAD_OBJECT)");
    EXPECT_EQ(parcel.dataSize(), 0u);
    // Clearing the error does not bring back the int32 written earlier, so the parcel renders as
    // empty.
    parcel.setError(OK);
    EXPECT_EQ(printed(parcel), "Parcel()");
}

// `shown` is the expected rendering without the "Parcel(" wrapper. `write` returns the status of
// the write, so a refused value fails the assertion before anything is printed.
struct PrintCase {
    const char* shown;
    std::function<status_t(Parcel&)> write;
};

// googletest calls this to name each parameter in failure output, so a failing case shows its
// expected text instead of a byte dump.
void PrintTo(const PrintCase& input, std::ostream* out) {
    *out << input.shown;
}

class ParcelPrintEntry : public ::testing::TestWithParam<PrintCase> {};

// Each entry shows the same, written here or received from elsewhere.
TEST_P(ParcelPrintEntry, ShowsTheEntryAndItsValue) {
    // Each value is rendered twice: once from the parcel it was written to, and once from a second
    // parcel rebuilt from the raw bytes with `setData`. Both renderings must match.
    Parcel parcel;
    ASSERT_EQ(GetParam().write(parcel), OK);
    Parcel received;
    // Copying only the bytes checks that the rendering depends on the wire encoding, not on state
    // kept by the writer.
    ASSERT_EQ(received.setData(parcel.data(), parcel.dataSize()), OK);
    const std::string expected = std::string("Parcel(") + GetParam().shown + ")";
    EXPECT_EQ(printed(parcel), expected);
    EXPECT_EQ(printed(received), expected);
}

// Named constants keep the infinity and NaN cases short inside the case list.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Kinds, ParcelPrintEntry,
    ::testing::Values(
        PrintCase{"i64 5", [](Parcel& p) { return p.writeInt64(5); }},
        PrintCase{"i64 -9223372036854775808", [](Parcel& p) { return p.writeInt64(INT64_MIN); }},
        PrintCase{"i64 9223372036854775807", [](Parcel& p) { return p.writeInt64(INT64_MAX); }},
        PrintCase{"bool true", [](Parcel& p) { return p.writeBool(true); }},
        PrintCase{"bool false", [](Parcel& p) { return p.writeBool(false); }},
        PrintCase{"f64 1.5", [](Parcel& p) { return p.writeDouble(1.5); }},
        PrintCase{"f64 0.1", [](Parcel& p) { return p.writeDouble(0.1); }},
        PrintCase{"f64 -0", [](Parcel& p) { return p.writeDouble(-0.0); }},
        PrintCase{"f64 1e+300", [](Parcel& p) { return p.writeDouble(1e300); }},
        PrintCase{"f64 inf", [](Parcel& p) { return p.writeDouble(kInfinity); }},
        PrintCase{"f64 -inf", [](Parcel& p) { return p.writeDouble(-kInfinity); }},
        PrintCase{"f64 nan", [](Parcel& p) { return p.writeDouble(kNaN); }},
        PrintCase{"s8 \"text\"", [](Parcel& p) { return p.writeString8("text"); }},
        PrintCase{"s8 \"\"", [](Parcel& p) { return p.writeString8(""); }},
        PrintCase{"s8 \"a\\x00b\\n\\\"\"",
                  [](Parcel& p) { return p.writeString8(std::string_view("a\0b\n\"", 5)); }},
        PrintCase{"s8 \"\\u00e9\\ud83d\\ude00\"",
                  [](Parcel& p) { return p.writeString8("\xc3\xa9\xf0\x9f\x98\x80"); }},
        PrintCase{"bytes 3 0a0b0c",
                  [](Parcel& p) {
                      // A byte array prints its count and then its bytes in lowercase hex, so
                      // three bytes give "3 0a0b0c".
                      return p.writeByteArray({0x0a, 0x0b, 0x0c});
                  }},
        PrintCase{"bytes 0", [](Parcel& p) { return p.writeByteArray({}); }},
        PrintCase{"bytes 5 00ff22005c", [](Parcel& p) {
                      // Because bytes are shown as hex, a zero, a quote and a backslash need no
                      // escaping: 0x22 and 0x5c appear as plain hex pairs.
                      return p.writeByteArray({0x00, 0xff, '"', 0x00, '\\'});
                  }}));

struct EscapeCase {
    // The input is a sequence of UTF-16 code units, so an unpaired or astral character can be
    // given exactly.
    std::u16string text;
    std::string shown;
};

class ParcelEscapes : public ::testing::TestWithParam<EscapeCase> {};

// `appendEscaped` appends to its output, which is why `out` starts empty and the result is
// compared whole.
TEST_P(ParcelEscapes, KeepEveryStringOnOneVisibleLine) {
    std::string out;
    appendEscaped(out, GetParam().text);
    EXPECT_EQ(out, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    CodeUnits, ParcelEscapes,
    ::testing::Values(EscapeCase{u"plain text ~", "plain text ~"}, EscapeCase{u"\"", "\\\""},
                      EscapeCase{u"\\", "\\\\"}, EscapeCase{u"\n\r\t", "\\n\\r\\t"},
                      EscapeCase{std::u16string(u"\0", 1), "\\x00"},
                      EscapeCase{u"\x01\x1b\x1f\x7f", "\\x01\\x1b\\x1f\\x7f"},
                      EscapeCase{u"\u0080\u00e9\uffff", "\\u0080\\u00e9\\uffff"},
                      EscapeCase{u"\U0001F600", "\\ud83d\\ude00"}, EscapeCase{u"'?`", "'?`"}));

TEST(ParcelRead, ReadsEachKindInOrder) {
    const sp<FakeBinder> binder = sp<FakeBinder>::make("x");
    Parcel parcel;
    parcel.writeInterfaceToken(String16("t"));
    parcel.writeInt32(INT32_MIN);
    parcel.writeString16(String16("s"));
    parcel.writeStrongBinder(nullptr);
    parcel.writeStrongBinder(binder);

    String16 token, text;
    int32_t value = 0;
    // `none` starts out non-null, so the check below proves that reading a null reference
    // overwrites it with nullptr.
    sp<IBinder> none = binder, some;
    EXPECT_EQ(parcel.readInterfaceToken(&token), OK);
    EXPECT_EQ(parcel.readInt32(&value), OK);
    EXPECT_EQ(parcel.readString16(&text), OK);
    EXPECT_EQ(parcel.readStrongBinder(&none), OK);
    EXPECT_EQ(parcel.readStrongBinder(&some), OK);
    // `atEnd` is true only once all five entries have been consumed.
    EXPECT_TRUE(parcel.atEnd());
    EXPECT_EQ(token, String16("t"));
    EXPECT_EQ(value, INT32_MIN);
    EXPECT_EQ(text, String16("s"));
    EXPECT_EQ(none, nullptr);
    // The read returns the very object that was written, compared by pointer.
    EXPECT_EQ(some.get(), binder.get());
}

// Edge values come back bit for bit, from a parcel written here and from
// its bytes received.
TEST(ParcelRead, ReadsEachNewKindBackAsWritten) {
    // The explicit length of 12 keeps the embedded NUL inside the string: "nul" (3), NUL (1),
    // space (1), é (2), space (1) and the emoji (4).
    const std::string text("nul\0 \xc3\xa9 \xf0\x9f\x98\x80", 12);
    const std::vector<uint8_t> bytes = {0, 1, 0xfe, 0xff, 0};
    Parcel sent;
    // Elements of a braced list are evaluated left to right, so the entries are written in the
    // order listed and each status is then checked.
    for (const status_t status :
         {sent.writeInt64(INT64_MIN), sent.writeInt64(INT64_MAX), sent.writeBool(true),
          sent.writeBool(false), sent.writeDouble(-0.0), sent.writeDouble(-kNaN),
          sent.writeDouble(std::numeric_limits<double>::denorm_min()), sent.writeString8(""),
          sent.writeString8(text), sent.writeByteArray({}), sent.writeByteArray(bytes)}) {
        ASSERT_EQ(status, OK);
    }
    Parcel received;
    ASSERT_EQ(received.setData(sent.data(), sent.dataSize()), OK);
    // Reads work through a const parcel yet still move its position, so the same sequence runs
    // once on the writer and once on the copy.
    for (const Parcel* parcel : {&sent, &received}) {
        int64_t least = 0, most = 0;
        bool yes = false, no = true;
        // Every target starts at a value different from the expected result (`empty` is "x",
        // `none` is {1}, `no` is true), so a read that stored nothing would be caught.
        double negativeZero = 1, notANumber = 0, tiniest = 0;
        std::string empty = "x", full;
        std::vector<uint8_t> none = {1}, some;
        EXPECT_EQ(parcel->readInt64(&least), OK);
        EXPECT_EQ(parcel->readInt64(&most), OK);
        EXPECT_EQ(parcel->readBool(&yes), OK);
        EXPECT_EQ(parcel->readBool(&no), OK);
        EXPECT_EQ(parcel->readDouble(&negativeZero), OK);
        EXPECT_EQ(parcel->readDouble(&notANumber), OK);
        EXPECT_EQ(parcel->readDouble(&tiniest), OK);
        EXPECT_EQ(parcel->readString8(&empty), OK);
        EXPECT_EQ(parcel->readString8(&full), OK);
        EXPECT_EQ(parcel->readByteArray(&none), OK);
        EXPECT_EQ(parcel->readByteArray(&some), OK);
        EXPECT_TRUE(parcel->atEnd());
        EXPECT_EQ(least, INT64_MIN);
        EXPECT_EQ(most, INT64_MAX);
        EXPECT_TRUE(yes);
        EXPECT_FALSE(no);
        // -0.0 compares equal to 0.0, so `signbit` is what shows that the sign came back.
        EXPECT_EQ(negativeZero, 0.0);
        EXPECT_TRUE(std::signbit(negativeZero));
        const double sentNaN = -kNaN;
        // A NaN never compares equal, even to itself, so the bits are compared instead, including
        // the sign of the negated NaN.
        EXPECT_EQ(std::memcmp(&notANumber, &sentNaN, sizeof(double)), 0);
        EXPECT_EQ(tiniest, std::numeric_limits<double>::denorm_min());
        EXPECT_EQ(empty, "");
        EXPECT_EQ(full, text);
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(some, bytes);
    }
    // Both parcels print identically, so the rendering read nothing beyond the bytes.
    EXPECT_EQ(printed(received), printed(sent));
}

// Every read of the wrong kind is BAD_TYPE, and the end NOT_ENOUGH_DATA,
// whatever the kinds: same-sized encodings (int64 and double, int32 and
// bool, string8 and byte array) do not read as one another.
TEST(ParcelRead, EachReadTakesOnlyItsOwnKind) {
    // The write and read tables line up by index: read i is the one that matches write i. The
    // interface token is listed apart from string16 because the two must not read as each other.
    const std::vector<std::function<status_t(Parcel&)>> writes = {
        [](Parcel& p) { return p.writeInt32(1); },
        [](Parcel& p) { return p.writeInt64(1); },
        [](Parcel& p) { return p.writeBool(true); },
        [](Parcel& p) { return p.writeDouble(1); },
        [](Parcel& p) { return p.writeString16(String16("a")); },
        [](Parcel& p) { return p.writeString8("a"); },
        [](Parcel& p) { return p.writeByteArray({'a'}); },
        [](Parcel& p) { return p.writeInterfaceToken(String16("a")); },
    };
    int32_t i32 = 7;
    int64_t i64 = 7;
    bool flag = true;
    double f64 = 7;
    String16 s16("kept");
    std::string s8 = "kept";
    std::vector<uint8_t> array = {7};
    // The reads capture the locals by reference, so after the loop those locals hold whatever the
    // last successful read stored.
    const std::vector<std::function<status_t(const Parcel&)>> reads = {
        [&](const Parcel& p) { return p.readInt32(&i32); },
        [&](const Parcel& p) { return p.readInt64(&i64); },
        [&](const Parcel& p) { return p.readBool(&flag); },
        [&](const Parcel& p) { return p.readDouble(&f64); },
        [&](const Parcel& p) { return p.readString16(&s16); },
        [&](const Parcel& p) { return p.readString8(&s8); },
        [&](const Parcel& p) { return p.readByteArray(&array); },
        [&](const Parcel& p) { return p.readInterfaceToken(&s16); },
    };
    // For each kind, every other read must fail with BAD_TYPE and leave the position at 0. The
    // matching read must then succeed, and a second try must report NOT_ENOUGH_DATA without moving
    // the position.
    for (size_t written = 0; written < writes.size(); ++written) {
        Parcel parcel;
        ASSERT_EQ(writes[written](parcel), OK);
        for (size_t read = 0; read < reads.size(); ++read) {
            if (read != written) {
                EXPECT_EQ(reads[read](parcel), BAD_TYPE)
                    << "write " << written << ", read " << read;
                EXPECT_EQ(parcel.dataPosition(), 0u);
            }
        }
        EXPECT_EQ(reads[written](parcel), OK) << written;
        // The position after the one entry, so the test can see that the read at the end does not
        // move it.
        const size_t end = parcel.dataPosition();
        EXPECT_EQ(reads[written](parcel), NOT_ENOUGH_DATA) << written;
        EXPECT_EQ(parcel.dataPosition(), end);
    }
    // What the failed reads were given is as it was.
    EXPECT_EQ(i64, 1);
    // Here 1 came from the matching double read. The later mismatched reads left it alone.
    EXPECT_EQ(f64, 1.0);
    EXPECT_EQ(s8, "a");
    // A second pass over the newer kinds, using a token as the wrong entry. Each target is seeded
    // with a fresh value first.
    Parcel token;
    token.writeInterfaceToken(String16("t"));
    i64 = 9;
    flag = false;
    f64 = 9;
    s8 = "kept";
    array = {9};
    EXPECT_EQ(token.readInt64(&i64), BAD_TYPE);
    EXPECT_EQ(token.readBool(&flag), BAD_TYPE);
    EXPECT_EQ(token.readDouble(&f64), BAD_TYPE);
    EXPECT_EQ(token.readString8(&s8), BAD_TYPE);
    EXPECT_EQ(token.readByteArray(&array), BAD_TYPE);
    EXPECT_EQ(i64, 9);
    EXPECT_FALSE(flag);
    EXPECT_EQ(f64, 9.0);
    EXPECT_EQ(s8, "kept");
    EXPECT_EQ(array, std::vector<uint8_t>{9});
}

TEST(ParcelWrite, ReportsAParcelPastTheLimitAndKeepsItWhole) {
    // Under the layout the malformed cases show, a byte-array header and an int32 entry each take
    // 8 bytes. An array of `kMaxDataSize` - 16 bytes plus its header therefore fills
    // `kMaxDataSize` - 8, and the int32 reaches the limit exactly.
    Parcel parcel;
    EXPECT_EQ(parcel.writeByteArray(std::vector<uint8_t>(Parcel::kMaxDataSize - 8 - 8)), OK);
    EXPECT_EQ(parcel.writeInt32(1), OK);
    EXPECT_EQ(parcel.dataSize(), Parcel::kMaxDataSize) << "the limit itself travels";
    // The 8-byte bool entry goes past the limit. It is still appended, reaching `kMaxDataSize` +
    // 8, but it reports PARCEL_TOO_LARGE.
    EXPECT_EQ(parcel.writeBool(true), PARCEL_TOO_LARGE);
    EXPECT_EQ(parcel.dataSize(), Parcel::kMaxDataSize + 8) << "written all the same";
    EXPECT_EQ(parcel.writeInt32(2), PARCEL_TOO_LARGE);
    EXPECT_EQ(parcel.writeInt64(3), PARCEL_TOO_LARGE);
    EXPECT_EQ(parcel.writeDouble(4), PARCEL_TOO_LARGE);
    EXPECT_EQ(parcel.writeString16(String16("5")), PARCEL_TOO_LARGE);
    EXPECT_EQ(parcel.writeInterfaceToken(String16("6")), PARCEL_TOO_LARGE);
    EXPECT_EQ(parcel.writeString8("7"), PARCEL_TOO_LARGE);
    EXPECT_EQ(parcel.writeByteArray({8}), PARCEL_TOO_LARGE);
    EXPECT_EQ(parcel.writeStrongBinder(nullptr), PARCEL_TOO_LARGE);
    EXPECT_EQ(parcel.writeStrongBinder(sp<FakeBinder>::make("x")), PARCEL_TOO_LARGE);
    EXPECT_EQ(parcel.writeFileDescriptor(STDERR_FILENO), PARCEL_TOO_LARGE);
    // The binder and descriptor written past the limit were still added as objects. The null
    // reference adds none, which leaves two.
    EXPECT_EQ(parcel.objects().size(), 2u);
}

// `writeString8` checks that its input is well-formed UTF-8 before writing anything.
TEST(ParcelWrite, RefusesString8ThatIsNotUtf8) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeString8("\xff"), BAD_VALUE);
    EXPECT_EQ(parcel.writeString8("a\xc3"), BAD_VALUE) << "a character cut short";
    EXPECT_EQ(parcel.writeString8("\xed\xa0\x80"), BAD_VALUE) << "an encoded surrogate";
    EXPECT_EQ(parcel.writeString8("\xc0\xaf"), BAD_VALUE) << "an overlong form";
    // None of the refused strings left any bytes behind.
    EXPECT_EQ(parcel.dataSize(), 0u);
    // U+10FFFF, the highest code point, is accepted as a four-byte form.
    EXPECT_EQ(parcel.writeString8("\xf4\x8f\xbf\xbf"), OK);
}

// A token entry is used as the wrong kind for each read, and the targets are seeded so it shows
// that nothing is stored.
TEST(ParcelRead, AWrongTypeOrTheEndGivesAStatusAndDoesNotMove) {
    Parcel parcel;
    parcel.writeInterfaceToken(String16("t"));
    int32_t value = 77;
    String16 text("unchanged");
    int fd = 77;
    EXPECT_EQ(parcel.readInt32(&value), BAD_TYPE);
    EXPECT_EQ(parcel.readString16(&text), BAD_TYPE);  // a token is not a string16
    EXPECT_EQ(parcel.readFileDescriptor(&fd), BAD_TYPE);
    EXPECT_EQ(fd, 77);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(text, String16("unchanged"));
    EXPECT_EQ(parcel.dataPosition(), 0u);
    EXPECT_EQ(parcel.readInterfaceToken(&text), OK);
    EXPECT_EQ(parcel.readInt32(&value), NOT_ENOUGH_DATA);
    // The value-returning forms give 0 and an empty string when their read fails, because they
    // have no status to report.
    EXPECT_EQ(parcel.readInt32(), 0);
    EXPECT_TRUE(parcel.readString16().empty());
}

// Bytes copied from one parcel into another render the same and keep the same encoding.
TEST(ParcelWire, ReceivedBytesGiveBackTheSameEntries) {
    Parcel sent;
    sent.writeInterfaceToken(String16("alpha.IAlpha"));
    sent.writeInt32(5);
    sent.writeString16(String16("odd"));  // three units: two bytes of padding
    sent.writeStrongBinder(nullptr);
    Parcel received;
    ASSERT_EQ(received.setData(sent.data(), sent.dataSize()), OK);
    EXPECT_EQ(printed(received), printed(sent));
    // The copy holds exactly the same bytes, padding included.
    EXPECT_EQ(0, std::memcmp(received.data(), sent.data(), sent.dataSize()));
}

struct MalformedCase {
    const char* what;
    std::vector<uint8_t> bytes;
    // An empty string makes the test use the overloads that take no objects.
    std::string objects = "";  // the letters of objectsOf()
};

// Names each malformed case in googletest output by its description.
void PrintTo(const MalformedCase& input, std::ostream* out) {
    *out << input.what;
}

class ParcelWireMalformed : public ::testing::TestWithParam<MalformedCase> {};

// With no objects the forms without them are used; a refused parcel's
// objects are dropped and their descriptors closed.
TEST_P(ParcelWireMalformed, IsRefusedAndLeavesTheParcelAsItWas) {
    const MalformedCase& input = GetParam();
    Parcel parcel;
    // The parcel starts with an entry and a binder, so the test can see that a refused input
    // leaves them in place.
    parcel.writeInt32(1);
    parcel.writeStrongBinder(sp<FakeBinder>::make("kept"));
    std::vector<ParcelObject> objects = objectsOf(input.objects);
    // Captured before `objects` is moved into `setData`, so afterwards it can be checked that the
    // refusal closed these descriptors.
    const std::vector<int> descriptors = descriptorsIn(objects);
    EXPECT_EQ(input.objects.empty()
                  ? parcel.setData(input.bytes.data(), input.bytes.size())
                  : parcel.setData(input.bytes.data(), input.bytes.size(), std::move(objects)),
              BAD_MESSAGE)
        << input.what;
    // `adoptData` takes ownership of a vector, so it gets its own copy, and the same bytes are
    // tried through both entry points.
    std::vector<uint8_t> buffer = input.bytes;
    EXPECT_EQ(input.objects.empty()
                  ? parcel.adoptData(std::move(buffer), 0)
                  : parcel.adoptData(std::move(buffer), 0, objectsOf(input.objects)),
              BAD_MESSAGE)
        << input.what;
    // Both refusals left the earlier entries, and the one binder object, exactly as they were.
    EXPECT_EQ(printed(parcel), "Parcel(i32 1, binder)");
    EXPECT_EQ(parcel.objects().size(), 1u);
    for (const int fd : descriptors) {
        EXPECT_FALSE(isOpen(fd)) << input.what << ": descriptor " << fd << " left open";
    }
}

// Each case is an entry with a missing part, with a length whose byte count wraps, or with a bad
// value such as a bool of 2 or non-zero padding. Others are a binder or descriptor entry with no
// object, or objects that do not match their entries one to one and in order. The last case
// exceeds `kMaxObjects` by one.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ParcelWireMalformed,
    ::testing::Values(
        MalformedCase{"a partial kind", {2, 0}}, MalformedCase{"an unknown kind", words({12})},
        MalformedCase{"kind zero", words({0})},
        MalformedCase{"an int32 without its value", words({2})},
        MalformedCase{"a string longer than the data", words({3, 3, 0x610061})},
        MalformedCase{"a length that would wrap", words({3, 0xFFFFFFFF, 0})},
        MalformedCase{"a string without its padding", {3, 0, 0, 0, 1, 0, 0, 0, 'a', 0}},
        MalformedCase{"padding that is not zero", words({3, 1, 0xFFFF0061})},
        MalformedCase{"an int64 without all its value", words({7, 1})},
        MalformedCase{"a double without its value", words({9})},
        MalformedCase{"a bool without its value", words({8})},
        MalformedCase{"a bool of 2", words({8, 2})},
        MalformedCase{"a bool of all ones", words({8, 0xFFFFFFFF})},
        MalformedCase{"a string8 longer than the data", words({10, 5, 0x61616161})},
        MalformedCase{"a string8 length that would wrap", words({10, 0xFFFFFFFF, 0})},
        MalformedCase{"a string8 that is not UTF-8", words({10, 1, 0xFF})},
        MalformedCase{"a string8 cut inside a character", words({10, 1, 0xC3})},
        MalformedCase{"a string8 with an encoded surrogate", words({10, 3, 0x80A0ED})},
        MalformedCase{"string8 padding that is not zero", words({10, 1, 0x0100061})},
        MalformedCase{"a byte array longer than the data", words({11, 8, 0})},
        MalformedCase{"a byte array length that would wrap", words({11, 0xFFFFFFFF, 0})},
        MalformedCase{"a byte array without its padding", {11, 0, 0, 0, 1, 0, 0, 0, 7}},
        MalformedCase{"byte array padding that is not zero", words({11, 1, 0x100AB})},
        MalformedCase{"a binder object", words({5, 0})},
        MalformedCase{"a descriptor object", words({6, 0})},
        MalformedCase{"a trailing partial entry", words({4, 2})},
        MalformedCase{"an object no entry refers to", words({2, 7}), "f"},
        MalformedCase{"an index past the objects", words({5, 1}), "b"},
        MalformedCase{"objects out of order", words({6, 1, 6, 0}), "ff"},
        MalformedCase{"one object referred to twice", words({5, 0, 5, 0}), "bb"},
        MalformedCase{"a descriptor entry for a binder", words({6, 0}), "b"},
        MalformedCase{"a binder entry for a descriptor", words({5, 0}), "f"},
        MalformedCase{"an empty binder object", words({5, 0}), "e"},
        MalformedCase{"a descriptor object without one", words({6, 0}), "n"},
        MalformedCase{"an object of no known kind", words({5, 0}), "x"},
        MalformedCase{"more objects than a parcel holds",
                      descriptorEntries(Parcel::kMaxObjects + 1),
                      std::string(Parcel::kMaxObjects + 1, 'f')}));

// Every prefix of a valid encoding is either whole entries or refused.
TEST(ParcelWire, EveryTruncationIsCheckedNotOverread) {
    // Eight entries of every kind are written, recording where each one ends.
    Parcel sent;
    std::vector<size_t> entryEnds;
    for (const std::function<status_t(Parcel&)>& write :
         std::vector<std::function<status_t(Parcel&)>>{
             [](Parcel& p) { return p.writeString16(String16("abc")); },
             [](Parcel& p) { return p.writeInt32(7); },
             [](Parcel& p) { return p.writeInterfaceToken(String16("t")); },
             [](Parcel& p) { return p.writeInt64(-7); },
             [](Parcel& p) { return p.writeBool(true); },
             [](Parcel& p) { return p.writeDouble(0.5); },
             [](Parcel& p) { return p.writeString8("\xc3\xa9z"); },
             [](Parcel& p) {
                 return p.writeByteArray({1, 2, 3, 4, 5});
             },
         }) {
        ASSERT_EQ(write(sent), OK);
        // `entryEnds` holds the size after each write, so it lists exactly the prefix lengths that
        // form whole entries.
        entryEnds.push_back(sent.dataSize());
    }
    // The string16 "abc" takes 4 + 4 + 6 bytes plus 2 of padding, which is 16. The int32 takes 8.
    // That leaves 12 of the 36 for the token.
    EXPECT_EQ(entryEnds[2], 36u) << "the existing kinds keep their encoding";
    // Every length from 0 up to the full size is tried, including cuts inside a header, a value or
    // padding.
    for (size_t size = 0; size <= sent.dataSize(); ++size) {
        std::vector<uint8_t> prefix(sent.data(), sent.data() + size);
        Parcel received;
        // The entry ends are distinct, so a count of one means the cut falls on an entry boundary.
        // An empty prefix is also a valid parcel.
        const bool whole = size == 0 || std::count(entryEnds.begin(), entryEnds.end(), size) == 1;
        EXPECT_EQ(received.setData(prefix.data(), prefix.size()), whole ? OK : BAD_MESSAGE) << size;
    }
}

TEST(ParcelAppend, CopiesEntriesAndRenumbersObjects) {
    const sp<FakeBinder> first = sp<FakeBinder>::make("a");
    const sp<FakeBinder> second = sp<FakeBinder>::make("b");
    Parcel source;
    source.writeInt32(1);
    source.writeStrongBinder(second);
    ASSERT_EQ(source.writeFileDescriptor(STDERR_FILENO), OK);
    Parcel target;
    target.writeStrongBinder(first);
    // The target's binder keeps index 0. The source's binder and descriptor follow it as indices 1
    // and 2.
    EXPECT_EQ(target.appendFrom(source), OK);
    EXPECT_EQ(printed(target), "Parcel(binder, i32 1, binder, fd)");
    sp<IBinder> a, b;
    int fd = -1;
    EXPECT_EQ(target.readStrongBinder(&a), OK);
    EXPECT_EQ(target.readInt32(), 1);
    EXPECT_EQ(target.readStrongBinder(&b), OK);
    EXPECT_EQ(target.readFileDescriptor(&fd), OK);
    EXPECT_EQ(a.get(), first.get());
    EXPECT_EQ(b.get(), second.get());
    // In the source, the binder is object 0 and the descriptor is object 1.
    EXPECT_EQ(fd, source.objects()[1].fd->get()) << "the descriptor is shared, not duplicated";

    // Onto itself: a copy of what it held, its objects numbered on in order.
    EXPECT_EQ(target.appendFrom(target), OK);
    EXPECT_EQ(printed(target), "Parcel(binder, i32 1, binder, fd, binder, i32 1, binder, fd)");
    Parcel received;
    // Accepting the doubled parcel with its objects shows the renumbering kept every index in
    // order, each referred to once.
    EXPECT_EQ(received.setData(target.data(), target.dataSize(), target.objects()), OK);
}

TEST(ParcelObjects, TravelBesideTheBytes) {
    const sp<FakeBinder> binder = sp<FakeBinder>::make("x");
    Parcel sent;
    sent.writeInt32(3);
    ASSERT_EQ(sent.writeStrongBinder(binder), OK);
    ASSERT_EQ(sent.writeFileDescriptor(STDERR_FILENO), OK);
    ASSERT_EQ(sent.writeStrongBinder(nullptr), OK);
    ASSERT_EQ(sent.writeFileDescriptor(STDERR_FILENO), OK);
    // Two descriptors and one binder give three objects. The null reference is written as an entry
    // only.
    ASSERT_EQ(sent.objects().size(), 3u) << "a null reference is no object";

    Parcel received;
    ASSERT_EQ(received.setData(sent.data(), sent.dataSize(), sent.objects()), OK);
    EXPECT_EQ(printed(received), "Parcel(i32 3, binder, fd, null, fd)");
    sp<IBinder> some, none = binder;
    int first = -1, second = -1;
    EXPECT_EQ(received.readInt32(), 3);
    EXPECT_EQ(received.readStrongBinder(&some), OK);
    EXPECT_EQ(received.readFileDescriptor(&first), OK);
    EXPECT_EQ(received.readStrongBinder(&none), OK);
    EXPECT_EQ(received.readFileDescriptor(&second), OK);
    EXPECT_TRUE(received.atEnd());
    EXPECT_EQ(some.get(), binder.get());
    EXPECT_EQ(none, nullptr);
    // The first descriptor is object 1 and the second is object 2, since the binder comes first.
    EXPECT_EQ(first, sent.objects()[1].fd->get());
    EXPECT_EQ(second, sent.objects()[2].fd->get());
    EXPECT_NE(first, second) << "each write keeps a duplicate of its own";
    EXPECT_NE(first, STDERR_FILENO);
    // `F_GETFD` returns exactly `FD_CLOEXEC`, so the duplicate was made close-on-exec.
    EXPECT_EQ(fcntl(first, F_GETFD), FD_CLOEXEC);

    std::vector<uint8_t> buffer(sent.data(), sent.data() + sent.dataSize());
    Parcel adopted;
    // Adopting at offset 0 with the same objects gives the same reading as copying with `setData`.
    ASSERT_EQ(adopted.adoptData(std::move(buffer), 0, sent.objects()), OK);
    EXPECT_EQ(printed(adopted), printed(received));
}

TEST(ParcelObjects, AWriteThatFailsWritesNothing) {
    Parcel parcel;
    const int closed = openDevNull();
    close(closed);
    // Both -1 and a descriptor that was just closed are refused before anything is written.
    EXPECT_EQ(parcel.writeFileDescriptor(-1), BAD_VALUE);
    EXPECT_EQ(parcel.writeFileDescriptor(closed), BAD_VALUE);
    EXPECT_EQ(parcel.dataSize(), 0u);

    // Alternates binders and descriptors until the parcel holds `kMaxObjects` objects, the most it
    // accepts.
    for (size_t i = 0; i < Parcel::kMaxObjects; ++i) {
        ASSERT_EQ(i % 2 == 0 ? parcel.writeStrongBinder(sp<FakeBinder>::make("x"))
                             : parcel.writeFileDescriptor(STDERR_FILENO),
                  OK);
    }
    const size_t full = parcel.dataSize();
    Parcel one;
    one.writeStrongBinder(sp<FakeBinder>::make("y"));
    EXPECT_EQ(parcel.writeStrongBinder(sp<FakeBinder>::make("y")), LIMIT_EXCEEDED);
    EXPECT_EQ(parcel.writeFileDescriptor(STDERR_FILENO), LIMIT_EXCEEDED);
    // One more object would pass the limit, so the append is refused whole.
    EXPECT_EQ(parcel.appendFrom(one), LIMIT_EXCEEDED);
    // Appending itself would double the objects, and is refused the same way.
    EXPECT_EQ(parcel.appendFrom(parcel), LIMIT_EXCEEDED);
    // The refused writes and appends changed neither the bytes nor the objects.
    EXPECT_EQ(parcel.dataSize(), full);
    EXPECT_EQ(parcel.objects().size(), Parcel::kMaxObjects);
    EXPECT_EQ(parcel.writeStrongBinder(nullptr), OK) << "a null reference is no object";
}

// Copies share a descriptor; it closes when the last of them goes, unread.
TEST(ParcelObjects, ADescriptorClosesWithTheLastParcelHoldingIt) {
    int held = -1;
    {
        Parcel parcel;
        ASSERT_EQ(parcel.writeFileDescriptor(STDERR_FILENO), OK);
        held = parcel.objects()[0].fd->get();
        {
            // A copy, a copy-assignment and a move all share the one descriptor. All three go at
            // the end of this scope while the original still holds it.
            const Parcel copy(parcel);
            Parcel assigned;
            assigned = copy;
            const Parcel moved(std::move(assigned));
        }
        EXPECT_TRUE(isOpen(held)) << "closed while a parcel still holds it";
    }
    // Once the original is gone too, the descriptor is closed, even though it was never read.
    EXPECT_FALSE(isOpen(held)) << "left open once the last parcel went";
}

// The reader's descriptor is its own: it outlives every parcel that held
// the one written.
TEST(ParcelObjects, AUniqueDescriptorReadIsTheReadersOwnDuplicate) {
    UniqueFd owned;
    int held = -1;
    {
        Parcel parcel;
        parcel.writeInt32(1);
        ASSERT_EQ(parcel.writeFileDescriptor(STDERR_FILENO), OK);
        held = parcel.objects()[0].fd->get();
        // The first entry is the int32, so reading a descriptor there is refused, leaves `owned`
        // empty and keeps the position at 0.
        EXPECT_EQ(parcel.readUniqueFileDescriptor(&owned), BAD_TYPE);
        EXPECT_FALSE(owned.valid());
        EXPECT_EQ(parcel.dataPosition(), 0u);
        parcel.readInt32();
        // The reader gets its own close-on-exec duplicate, not the number the parcel holds.
        ASSERT_EQ(parcel.readUniqueFileDescriptor(&owned), OK);
        EXPECT_NE(owned.get(), held);
        EXPECT_EQ(fcntl(owned.get(), F_GETFD), FD_CLOEXEC);
        // The position is now past the only descriptor entry.
        EXPECT_EQ(parcel.readUniqueFileDescriptor(&owned), NOT_ENOUGH_DATA);
    }
    EXPECT_FALSE(isOpen(held));
    // The parcel closed its copy, but the reader's duplicate stays open.
    EXPECT_TRUE(isOpen(owned.get()));
}

// `UniqueFd` can only be moved, so one descriptor never has two owners that would each close it.
static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFd>);
// The constructor from `int` is explicit, so an integer never becomes an owner without being
// named.
static_assert(!std::is_convertible_v<int, UniqueFd>, "taking ownership is said out loud");

TEST(UniqueFd, OwnsOneDescriptorAndClosesWhatItReplaces) {
    const UniqueFd empty;
    EXPECT_EQ(empty.get(), -1);
    EXPECT_FALSE(empty.valid());

    const int first = openDevNull();
    const int second = openDevNull();
    UniqueFd target(first);
    UniqueFd source(second);
    EXPECT_TRUE(target.valid());
    // Move-assigning closes the descriptor the target held before and leaves the source at -1.
    target = std::move(source);
    EXPECT_FALSE(isOpen(first)) << "the move closed what it replaced";
    EXPECT_EQ(target.get(), second);
    EXPECT_EQ(source.get(), -1);

    UniqueFd moved(std::move(target));
    EXPECT_EQ(moved.get(), second);
    EXPECT_FALSE(target.valid());
    // Resetting to the number already held must not close it.
    moved.reset(second);
    EXPECT_TRUE(isOpen(second)) << "reset to what it holds keeps it";

    const int third = openDevNull();
    moved.reset(third);
    EXPECT_FALSE(isOpen(second));
    // `release` gives the number back without closing it and leaves the holder empty.
    EXPECT_EQ(moved.release(), third);
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(isOpen(third)) << "release does not close";
    { const UniqueFd scoped(third); }
    EXPECT_FALSE(isOpen(third)) << "the destructor closes";
}

// Known statuses print their names. Any other value prints as STATUS(n) in decimal, including the
// most negative int32.
TEST(StatusNames, NameEachStatusAndNumberTheRest) {
    EXPECT_EQ(statusName(OK), "OK");
    EXPECT_EQ(statusName(DEAD_OBJECT), "DEAD_OBJECT");
    EXPECT_EQ(statusName(PERMISSION_DENIED), "PERMISSION_DENIED");
    EXPECT_EQ(statusName(ALREADY_EXISTS), "ALREADY_EXISTS");
    EXPECT_EQ(statusName(12345), "STATUS(12345)");
    EXPECT_EQ(statusName(INT32_MIN), "STATUS(-2147483648)");
    // Every value from LIMIT_EXCEEDED up to, but not including, OK must have a name. `rfind` with
    // position 0 tests whether the text begins with the numeric fallback.
    for (status_t status = LIMIT_EXCEEDED; status < OK; ++status) {
        EXPECT_NE(statusName(status).rfind("STATUS(", 0), 0u) << status << " has no name";
    }
}

}  // namespace
}  // namespace quorlin

namespace quorlin {
namespace {

TEST(ParcelWire, AdoptsAReceivedBufferFromAnOffset) {
    Parcel sent;
    sent.writeInt32(9);
    sent.writeString16(String16("adopted"));
    // The parcel's bytes are copied in after 4 bytes of 0xAA filler, so the parcel starts at
    // offset 4 inside the frame.
    std::vector<uint8_t> frame(4 + sent.dataSize(), 0xAA);  // 4 bytes precede the parcel
    std::memcpy(frame.data() + 4, sent.data(), sent.dataSize());
    // The address is taken before the move, which keeps the vector's heap storage in place. That
    // lets the test show the buffer was adopted, not copied.
    const uint8_t* storage = frame.data();
    Parcel received;
    ASSERT_EQ(received.adoptData(std::move(frame), 4), OK);
    EXPECT_EQ(received.data(), storage + 4) << "taken, not copied";
    EXPECT_EQ(printed(received), "Parcel(i32 9, s16 \"adopted\")");
    // Reads start at the offset, not at the filler.
    EXPECT_EQ(received.readInt32(), 9);

    // What is moved from is empty, not its offset left without its buffer.
    Parcel taken(std::move(received));
    // A moved-from parcel reports size 0 and prints as empty, with no leftover offset into a
    // buffer it no longer has.
    EXPECT_EQ(received.dataSize(), 0u);
    EXPECT_EQ(printed(received), "Parcel()");
    Parcel assigned;
    assigned = std::move(taken);
    EXPECT_EQ(taken.dataSize(), 0u);
    EXPECT_EQ(printed(assigned), "Parcel(i32 9, s16 \"adopted\")");

    // From offset 4 the remaining word is 9. The malformed cases call that a double without its
    // value, so the buffer must be refused.
    std::vector<uint8_t> garbage = {1, 2, 3, 4, 9, 0, 0, 0};
    Parcel refused;
    EXPECT_EQ(refused.adoptData(std::move(garbage), 4), BAD_MESSAGE);
    // The test expects a refused buffer to stay in `garbage`, so the caller can still use it.
    EXPECT_EQ(garbage.size(), 8u) << "a refused buffer stays with the caller";
    // Offset 9 lies past the end of the 8-byte buffer.
    EXPECT_EQ(refused.adoptData(std::move(garbage), 9), BAD_MESSAGE);
}

// Empties the cache of whatever large parcels of earlier tests left there.
void emptyTheCache() {
    // Each take with the smallest cached size removes one buffer, repeating until the running byte
    // count reaches zero.
    while (internal::cachedBytes() > 0) {
        internal::takeBuffer(internal::kCachedBufferMinimum);
    }
}

TEST(BufferCache, HandsBackLargeBuffersAndKeepsTheLargestWithinItsBound) {
    emptyTheCache();
    std::vector<uint8_t> small(1024);
    // A 1 KiB buffer is not kept, so the cached total stays at zero.
    internal::giveBuffer(std::move(small));
    EXPECT_EQ(internal::cachedBytes(), 0u) << "small buffers are left to the allocator";

    constexpr size_t kMiB = 1024 * 1024;
    std::vector<const uint8_t*> given;
    // Together these come to 200,000 bytes plus 9 MiB, more than the 8 MiB bound, so something
    // must be evicted.
    for (const size_t size : {size_t{200'000}, 4 * kMiB, 3 * kMiB, 2 * kMiB}) {
        std::vector<uint8_t> buffer(size);
        given.push_back(buffer.data());
        internal::giveBuffer(std::move(buffer));
    }
    static_assert(internal::kCachedBytesMaximum == 8 * kMiB, "the sizes above go past it");
    // Past the bound the smallest went, the 200 KB one first, then the 2 MiB
    // one; the 3 MiB one fits a 300 KB need.
    EXPECT_EQ(internal::cachedBytes(), 7 * kMiB);
    // Of the buffers left, the 3 MiB one is the smallest that can hold 300,000 bytes.
    const std::vector<uint8_t> medium = internal::takeBuffer(300'000);
    EXPECT_EQ(medium.data(), given[2]);
    // With the 3 MiB buffer taken, the 4 MiB one is the only one left.
    const std::vector<uint8_t> large = internal::takeBuffer(300'000);
    EXPECT_EQ(large.data(), given[1]);
    // The cache is now empty, so this is a new allocation. A capacity under 200,000 shows the
    // evicted 200,000-byte buffer was not reused.
    const std::vector<uint8_t> fresh = internal::takeBuffer(150'000);
    EXPECT_GE(fresh.capacity(), 150'000u);
    EXPECT_LT(fresh.capacity(), 200'000u) << "the smallest was not kept";
}

// A service's pool threads take turns reading: the buffer one of them gave
// back serves the next large call whichever thread reads it.
TEST(BufferCache, ABufferGivenBackOnOneThreadServesAnother) {
    emptyTheCache();
    const uint8_t* given = nullptr;
    // The buffer is given back on a different thread, and the cache must still serve it here.
    std::thread([&given] {
        std::vector<uint8_t> buffer(300'000);
        given = buffer.data();
        internal::giveBuffer(std::move(buffer));
    }).join();
    // The 300,000-byte buffer holds a 200,000-byte need, so the same storage comes back.
    EXPECT_EQ(internal::takeBuffer(200'000).data(), given);
}

// A need that some cached buffer could meet in full takes that one rather
// than the smallest that fits: a frame whose header says how large it is
// grows once, and the buffer it would outgrow stays in the cache.
TEST(BufferCache, TakesTheBufferThatHoldsWhatIsPreferredWhenThereIsOne) {
    emptyTheCache();
    std::vector<const uint8_t*> given;
    for (const size_t size : {size_t{300'000}, size_t{1'100'000}, size_t{2'000'000}}) {
        std::vector<uint8_t> buffer(size);
        given.push_back(buffer.data());
        internal::giveBuffer(std::move(buffer));
    }
    // The 1,100,000 and 2,000,000 buffers both hold the preferred 1,050,000. The smaller of the
    // two is taken.
    EXPECT_EQ(internal::takeBuffer(200'000, 1'050'000).data(), given[1]);
    // No buffer holds 3,000,000, so the choice falls back to the smallest that meets the 200,000
    // minimum.
    EXPECT_EQ(internal::takeBuffer(200'000, 3'000'000).data(), given[0]) << "none holds it all";
}

// A parcel's large buffer returns to the cache when the parcel goes, so the
// next large parcel on this thread reuses memory that is already mapped.
TEST(BufferCache, LargeParcelsReuseTheSameMemory) {
    // 200,000 UTF-16 units is about 400,000 bytes, which makes the parcel's buffer large enough to
    // be cached.
    const std::u16string text(200'000, u'p');
    const uint8_t* first;
    {
        Parcel parcel;
        parcel.writeString16(text);
        first = parcel.data();
    }
    Parcel again;
    again.writeString16(text);
    // The second parcel gets the same storage the first one gave back on destruction.
    EXPECT_EQ(again.data(), first);
    // The reused buffer holds the new text in full, not stale bytes from the earlier parcel.
    EXPECT_EQ(again.readString16().units(), text);
}

}  // namespace
}  // namespace quorlin
