// Parcel: typed, checked reads; the wire encoding's checks; the one-line rendering.
#include "quorlin/parcel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "buffer_cache.h"
#include "in_memory_platform.h"
#include "quorlin/binder.h"
#include "tool_runner.h"

namespace quorlin {
namespace {

using testing::FakeBinder;
using testing::OutputCapture;

std::string printed(const Parcel& parcel) {
    OutputCapture capture;
    parcel.print(aout, 0);
    return capture.out();
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

TEST(ParcelPrint, RendersEveryKindOnOneLine) {
    Parcel parcel;
    EXPECT_EQ(printed(parcel), "Parcel()");
    parcel.writeInterfaceToken(String16("alpha.IAlpha"));
    parcel.writeInt32(-5);
    parcel.writeString16(String16("hi"));
    parcel.writeStrongBinder(nullptr);
    parcel.writeStrongBinder(sp<FakeBinder>::make("x"));
    EXPECT_EQ(printed(parcel), "Parcel(token \"alpha.IAlpha\", i32 -5, s16 \"hi\", null, binder)");
}

TEST(ParcelPrint, AFailedTransactionShowsOnlyItsStatus) {
    Parcel parcel;
    parcel.writeInt32(1);
    parcel.setError(DEAD_OBJECT);
    EXPECT_EQ(printed(parcel), "Parcel(error DEAD_OBJECT)");
    EXPECT_EQ(parcel.dataSize(), 0u);
    parcel.setError(OK);
    EXPECT_EQ(printed(parcel), "Parcel()");
}

struct EscapeCase {
    std::u16string text;
    std::string shown;
};

class ParcelEscapes : public ::testing::TestWithParam<EscapeCase> {};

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
    sp<IBinder> none = binder, some;
    EXPECT_EQ(parcel.readInterfaceToken(&token), OK);
    EXPECT_EQ(parcel.readInt32(&value), OK);
    EXPECT_EQ(parcel.readString16(&text), OK);
    EXPECT_EQ(parcel.readStrongBinder(&none), OK);
    EXPECT_EQ(parcel.readStrongBinder(&some), OK);
    EXPECT_TRUE(parcel.atEnd());
    EXPECT_EQ(token, String16("t"));
    EXPECT_EQ(value, INT32_MIN);
    EXPECT_EQ(text, String16("s"));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(some.get(), binder.get());
}

TEST(ParcelRead, AWrongTypeOrTheEndGivesAStatusAndDoesNotMove) {
    Parcel parcel;
    parcel.writeInterfaceToken(String16("t"));
    int32_t value = 77;
    String16 text("unchanged");
    EXPECT_EQ(parcel.readInt32(&value), BAD_TYPE);
    EXPECT_EQ(parcel.readString16(&text), BAD_TYPE);  // a token is not a string16
    EXPECT_EQ(value, 77);
    EXPECT_EQ(text, String16("unchanged"));
    EXPECT_EQ(parcel.dataPosition(), 0u);
    EXPECT_EQ(parcel.readInterfaceToken(&text), OK);
    EXPECT_EQ(parcel.readInt32(&value), NOT_ENOUGH_DATA);
    EXPECT_EQ(parcel.readInt32(), 0);
    EXPECT_TRUE(parcel.readString16().empty());
}

TEST(ParcelWire, ReceivedBytesGiveBackTheSameEntries) {
    Parcel sent;
    sent.writeInterfaceToken(String16("alpha.IAlpha"));
    sent.writeInt32(5);
    sent.writeString16(String16("odd"));  // three units: two bytes of padding
    sent.writeStrongBinder(nullptr);
    Parcel received;
    ASSERT_EQ(received.setData(sent.data(), sent.dataSize()), OK);
    EXPECT_EQ(printed(received), printed(sent));
    EXPECT_EQ(0, std::memcmp(received.data(), sent.data(), sent.dataSize()));
}

struct MalformedCase {
    const char* what;
    std::vector<uint8_t> bytes;
};

class ParcelWireMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ParcelWireMalformed, IsRefusedAndLeavesTheParcelAsItWas) {
    Parcel parcel;
    parcel.writeInt32(1);
    EXPECT_EQ(parcel.setData(GetParam().bytes.data(), GetParam().bytes.size()), BAD_MESSAGE)
        << GetParam().what;
    EXPECT_EQ(printed(parcel), "Parcel(i32 1)");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ParcelWireMalformed,
    ::testing::Values(MalformedCase{"a partial kind", {2, 0}},
                      MalformedCase{"an unknown kind", words({9})},
                      MalformedCase{"kind zero", words({0})},
                      MalformedCase{"an int32 without its value", words({2})},
                      MalformedCase{"a string longer than the data", words({3, 3, 0x610061})},
                      MalformedCase{"a length that would wrap", words({3, 0xFFFFFFFF, 0})},
                      MalformedCase{"a string without its padding",
                                    {3, 0, 0, 0, 1, 0, 0, 0, 'a', 0}},
                      MalformedCase{"padding that is not zero", words({3, 1, 0xFFFF0061})},
                      MalformedCase{"a binder object", words({5, 0})},
                      MalformedCase{"a trailing partial entry", words({4, 2})}));

// Every prefix of a valid encoding is either whole entries or refused.
TEST(ParcelWire, EveryTruncationIsCheckedNotOverread) {
    Parcel sent;
    sent.writeString16(String16("abc"));
    sent.writeInt32(7);
    sent.writeInterfaceToken(String16("t"));
    const std::vector<size_t> entryEnds = {16, 24, 36};
    for (size_t size = 0; size <= sent.dataSize(); ++size) {
        std::vector<uint8_t> prefix(sent.data(), sent.data() + size);
        Parcel received;
        const bool whole = size == 0 || std::count(entryEnds.begin(), entryEnds.end(), size) == 1;
        EXPECT_EQ(received.setData(prefix.data(), prefix.size()), whole ? OK : BAD_MESSAGE) << size;
    }
}

TEST(ParcelAppend, CopiesEntriesAndRenumbersBinders) {
    const sp<FakeBinder> first = sp<FakeBinder>::make("a");
    const sp<FakeBinder> second = sp<FakeBinder>::make("b");
    Parcel source;
    source.writeInt32(1);
    source.writeStrongBinder(second);
    Parcel target;
    target.writeStrongBinder(first);
    target.appendFrom(source);
    EXPECT_EQ(printed(target), "Parcel(binder, i32 1, binder)");
    sp<IBinder> a, b;
    EXPECT_EQ(target.readStrongBinder(&a), OK);
    EXPECT_EQ(target.readInt32(), 1);
    EXPECT_EQ(target.readStrongBinder(&b), OK);
    EXPECT_EQ(a.get(), first.get());
    EXPECT_EQ(b.get(), second.get());
}

TEST(StatusNames, NameEachStatusAndNumberTheRest) {
    EXPECT_EQ(statusName(OK), "OK");
    EXPECT_EQ(statusName(DEAD_OBJECT), "DEAD_OBJECT");
    EXPECT_EQ(statusName(PERMISSION_DENIED), "PERMISSION_DENIED");
    EXPECT_EQ(statusName(ALREADY_EXISTS), "ALREADY_EXISTS");
    EXPECT_EQ(statusName(12345), "STATUS(12345)");
    EXPECT_EQ(statusName(INT32_MIN), "STATUS(-2147483648)");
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
    std::vector<uint8_t> frame(4 + sent.dataSize(), 0xAA);  // 4 bytes precede the parcel
    std::memcpy(frame.data() + 4, sent.data(), sent.dataSize());
    const uint8_t* storage = frame.data();
    Parcel received;
    ASSERT_EQ(received.adoptData(std::move(frame), 4), OK);
    EXPECT_EQ(received.data(), storage + 4) << "taken, not copied";
    EXPECT_EQ(printed(received), "Parcel(i32 9, s16 \"adopted\")");
    EXPECT_EQ(received.readInt32(), 9);

    std::vector<uint8_t> garbage = {1, 2, 3, 4, 9, 0, 0, 0};
    Parcel refused;
    EXPECT_EQ(refused.adoptData(std::move(garbage), 4), BAD_MESSAGE);
    EXPECT_EQ(garbage.size(), 8u) << "a refused buffer stays with the caller";
    EXPECT_EQ(refused.adoptData(std::move(garbage), 9), BAD_MESSAGE);
}

TEST(BufferCache, HandsBackLargeBuffersAndKeepsOnlyTheTwoLargest) {
    std::vector<uint8_t> small(1024);
    internal::giveBuffer(std::move(small));
    EXPECT_LT(internal::takeBuffer(1024).capacity(), internal::kCachedBufferMinimum)
        << "small buffers are left to the allocator";

    std::vector<const uint8_t*> given;
    for (const size_t size : {size_t{200'000}, size_t{600'000}, size_t{400'000}}) {
        std::vector<uint8_t> buffer(size);
        given.push_back(buffer.data());
        internal::giveBuffer(std::move(buffer));
    }
    // The 200 KB one made room for the others; the 400 KB one fits a 300 KB need.
    const std::vector<uint8_t> medium = internal::takeBuffer(300'000);
    EXPECT_EQ(medium.data(), given[2]);
    const std::vector<uint8_t> large = internal::takeBuffer(300'000);
    EXPECT_EQ(large.data(), given[1]);
    const std::vector<uint8_t> fresh = internal::takeBuffer(150'000);
    EXPECT_GE(fresh.capacity(), 150'000u);
    EXPECT_LT(fresh.capacity(), 200'000u) << "the smallest was not kept";
}

// A parcel's large buffer returns to the cache when the parcel goes, so the
// next large parcel on this thread reuses memory that is already mapped.
TEST(BufferCache, LargeParcelsReuseTheSameMemory) {
    const std::u16string text(200'000, u'p');
    const uint8_t* first;
    {
        Parcel parcel;
        parcel.writeString16(text);
        first = parcel.data();
    }
    Parcel again;
    again.writeString16(text);
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(again.readString16().units(), text);
}

}  // namespace
}  // namespace quorlin
