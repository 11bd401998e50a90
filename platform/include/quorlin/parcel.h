// Parcel: the ordered, typed container that a transaction carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/ref_base.h"
#include "quorlin/status.h"
#include "quorlin/string16.h"

namespace quorlin {

class IBinder;
class TextOutput;

// Entries are kept in their wire encoding, so that sending a parcel is a
// write of its bytes and receiving one is a single check of them. Reads are
// typed and checked: a wrong type or the end of the data gives a status and
// leaves the read position where it was.
class Parcel {
  public:
    // The largest parcel that may travel in one transaction, in bytes.
    static constexpr size_t kMaxDataSize = 1024 * 1024;

    Parcel();
    ~Parcel();
    Parcel(const Parcel&);
    Parcel& operator=(const Parcel&);
    Parcel(Parcel&&) noexcept;
    Parcel& operator=(Parcel&&) noexcept;

    void writeInterfaceToken(const String16& interface);
    void writeInt32(int32_t value);
    void writeString16(const String16& text);
    void writeString16(std::u16string_view text);
    void writeStrongBinder(const sp<IBinder>& binder);
    // Appends every entry of `other`, which must not record an error.
    void appendFrom(const Parcel& other);

    status_t readInterfaceToken(String16* interface) const;
    status_t readInt32(int32_t* value) const;
    // The next int32, or 0 when the next entry is not one.
    int32_t readInt32() const;
    status_t readString16(String16* text) const;
    // The next string16, or an empty one when the next entry is not one.
    String16 readString16() const;
    status_t readStrongBinder(sp<IBinder>* binder) const;

    size_t dataPosition() const { return mPosition; }
    void setDataPosition(size_t position) const;
    bool atEnd() const { return mPosition >= dataSize(); }

    // Marks the parcel as the record of a failed transaction, dropping
    // whatever it held. OK clears the mark.
    void setError(status_t status);
    status_t errorCheck() const { return mError; }
    void clear();

    // The wire encoding. It never holds binder objects: a parcel that carries
    // a non-empty binder cannot leave its process.
    const uint8_t* data() const { return mData.data() + mBegin; }
    size_t dataSize() const { return mData.size() - mBegin; }
    bool hasBinderObjects() const { return !mObjects.empty(); }
    // Replaces the contents with received bytes after checking every entry;
    // BAD_MESSAGE (and the parcel left unchanged) when they are malformed.
    status_t setData(const uint8_t* bytes, size_t size);
    // The same for bytes that arrived in `buffer` from `begin` on; the
    // parcel takes the buffer instead of copying it. On failure the buffer
    // is left to the caller.
    status_t adoptData(std::vector<uint8_t>&& buffer, size_t begin);

    // One line: Parcel(token "a.IA", i32 5, s16 "hi", null), or
    // Parcel(error DEAD_OBJECT) for a failed transaction.
    void print(TextOutput& out, uint32_t flags = 0) const;

  private:
    struct Entry;
    static status_t decodeEntry(const uint8_t* bytes, size_t size, size_t offset,
                                size_t objectCount, Entry* entry);
    static status_t checkReceived(const uint8_t* bytes, size_t size);
    status_t decodeEntry(size_t offset, Entry* entry) const;
    status_t readEntry(uint32_t kind, Entry* entry) const;
    std::u16string textOf(const Entry& entry) const;
    // Makes room for `extra` more bytes, taking large buffers from the
    // thread's cache so that big parcels reuse memory that is already mapped.
    void reserveFor(size_t extra);
    void appendWord(uint32_t word);
    void appendUnits(std::u16string_view text);

    // The entries are mData from mBegin on: a received buffer is adopted
    // with whatever preceded the parcel in its frame.
    std::vector<uint8_t> mData;
    size_t mBegin = 0;
    std::vector<sp<IBinder>> mObjects;
    mutable size_t mPosition = 0;
    status_t mError = OK;
};

// Appends `text` as it appears between the quotes of a printed parcel:
// \" \\ \n \r \t, \xHH for other control characters and DEL, \uHHHH for
// code units from 0x80 up, everything else as is.
void appendEscaped(std::string& out, std::u16string_view text);

}  // namespace quorlin
