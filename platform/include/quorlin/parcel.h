// Parcel: the ordered, typed container that a transaction carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/ref_base.h"
#include "quorlin/status.h"
#include "quorlin/string16.h"
#include "quorlin/unique_fd.h"

namespace quorlin {

class IBinder;
class TextOutput;

// Sole owner of one file descriptor, which it closes when destroyed. Parcels
// hold descriptors through std::shared_ptr, so that copies of a parcel share
// them and the last parcel to go closes each exactly once.
class ParcelFd {
  public:
    explicit ParcelFd(int fd) : mFd(fd) {}
    ~ParcelFd();
    ParcelFd(const ParcelFd&) = delete;
    ParcelFd& operator=(const ParcelFd&) = delete;

    int get() const { return mFd; }

  private:
    int mFd;
};

// For the IPC layer, not for service authors: one object of a parcel as it
// travels, a binder reference or a descriptor. The encoding refers to
// objects by index; the transport carries them beside the bytes.
struct ParcelObject {
    enum class Kind : uint8_t { kBinder, kFileDescriptor };
    Kind kind;
    sp<IBinder> binder;                  // kBinder: never empty
    std::shared_ptr<const ParcelFd> fd;  // kFileDescriptor
};

// Entries are kept in their wire encoding, so that sending a parcel is a
// write of its bytes and receiving one is a single check of them. Reads are
// typed and checked: a wrong type or the end of the data gives a status and
// leaves the read position where it was.
//
// Binder references and descriptors are objects: their entries hold an
// index into the parcel's objects, numbered 0, 1, 2... in entry order, each
// object referred to by exactly one entry. A copy of a parcel shares its
// objects.
class Parcel {
  public:
    // The largest parcel that may travel in one transaction, in bytes.
    static constexpr size_t kMaxDataSize = 1024 * 1024;
    // The most objects (non-empty binders and descriptors) one parcel holds;
    // each travels as a descriptor or a numbered record beside the bytes,
    // and a frame carries at most this many of either.
    static constexpr size_t kMaxObjects = 32;

    Parcel();
    ~Parcel();
    Parcel(const Parcel&);
    Parcel& operator=(const Parcel&);
    // The parcel moved from is left empty.
    Parcel(Parcel&&) noexcept;
    Parcel& operator=(Parcel&&) noexcept;

    // Every write returns PARCEL_TOO_LARGE once the parcel has grown past
    // kMaxDataSize: the entry is written all the same, so that the parcel
    // is never sent cut short, and sending it fails with that status. An
    // entry whose length its count word cannot hold (4 GiB) is not written.
    status_t writeInterfaceToken(const String16& interface);
    status_t writeInt32(int32_t value);
    status_t writeInt64(int64_t value);
    status_t writeBool(bool value);
    status_t writeDouble(double value);
    status_t writeString16(const String16& text);
    status_t writeString16(std::u16string_view text);
    // UTF-8 text; BAD_VALUE, and nothing written, when it is not valid
    // UTF-8, which a receiver would refuse.
    status_t writeString8(std::string_view text);
    status_t writeByteArray(const std::vector<uint8_t>& bytes);
    // An empty reference is a null entry and no object. LIMIT_EXCEEDED, and
    // nothing written, past kMaxObjects.
    status_t writeStrongBinder(const sp<IBinder>& binder);
    // Keeps a duplicate of `fd` (close-on-exec) that the parcel owns.
    // BAD_VALUE for a descriptor that is not open; LIMIT_EXCEEDED past
    // kMaxObjects or when the process has no descriptor left. Nothing is
    // written on failure.
    status_t writeFileDescriptor(int fd);
    // Appends every entry of `other` (itself included), which must not
    // record an error; its objects are shared and numbered after ours.
    // LIMIT_EXCEEDED past kMaxObjects, BAD_MESSAGE should an entry of
    // `other` not decode; either way nothing is appended.
    status_t appendFrom(const Parcel& other);

    // Each typed read takes the next entry: BAD_TYPE when it is of another
    // type, NOT_ENOUGH_DATA at the end; either way the value and the read
    // position are left as they were.
    status_t readInterfaceToken(String16* interface) const;
    status_t readInt32(int32_t* value) const;
    // The next int32, or 0 when the next entry is not one.
    int32_t readInt32() const;
    status_t readInt64(int64_t* value) const;
    status_t readBool(bool* value) const;
    status_t readDouble(double* value) const;
    status_t readString16(String16* text) const;
    // The next string16, or an empty one when the next entry is not one.
    String16 readString16() const;
    // Always valid UTF-8: received parcels are checked for it.
    status_t readString8(std::string* text) const;
    status_t readByteArray(std::vector<uint8_t>* bytes) const;
    status_t readStrongBinder(sp<IBinder>* binder) const;
    // The descriptor still belongs to the parcel and closes with its last
    // copy: a reader that keeps it keeps a dup() of it.
    status_t readFileDescriptor(int* fd) const;
    // A duplicate (close-on-exec) that the caller owns, whatever becomes of
    // the parcel. LIMIT_EXCEEDED, the position unchanged, when the process
    // has no descriptor left.
    status_t readUniqueFileDescriptor(UniqueFd* fd) const;

    size_t dataPosition() const { return mPosition; }
    void setDataPosition(size_t position) const;
    bool atEnd() const { return mPosition >= dataSize(); }

    // Marks the parcel as the record of a failed transaction, dropping
    // whatever it held. OK clears the mark.
    void setError(status_t status);
    status_t errorCheck() const { return mError; }
    void clear();

    // The wire encoding. Object entries hold only an index: the objects
    // travel apart from the bytes.
    const uint8_t* data() const { return mData.data() + mBegin; }
    size_t dataSize() const { return mData.size() - mBegin; }
    bool hasObjects() const { return !mObjects.empty(); }
    // Replaces the contents with received bytes after checking every entry;
    // BAD_MESSAGE (and the parcel left unchanged) when they are malformed or
    // refer to any object.
    status_t setData(const uint8_t* bytes, size_t size);
    // The same for bytes that arrived in `buffer` from `begin` on; the
    // parcel takes the buffer instead of copying it. On failure the buffer
    // is left to the caller.
    status_t adoptData(std::vector<uint8_t>&& buffer, size_t begin);

    // For the IPC layer, not for service authors: the objects in entry
    // order, and the forms of setData and adoptData that receive them with
    // the bytes. Every object entry must refer to the next object, of its
    // kind; every object must be referred to and hold what its kind says
    // (a non-empty binder, an open descriptor); at most kMaxObjects.
    // BAD_MESSAGE otherwise, the parcel left unchanged and the objects
    // dropped (their descriptors closed).
    const std::vector<ParcelObject>& objects() const { return mObjects; }
    // The kinds of the objects that received bytes refer to, in order, so
    // that a transport knows what each descriptor that came with them is
    // before it makes objects of them. BAD_MESSAGE when an entry does not
    // decode or refers to an object out of order.
    static status_t objectKindsOf(const uint8_t* bytes, size_t size,
                                  std::vector<ParcelObject::Kind>* kinds);
    status_t setData(const uint8_t* bytes, size_t size, std::vector<ParcelObject> objects);
    status_t adoptData(std::vector<uint8_t>&& buffer, size_t begin,
                       std::vector<ParcelObject> objects);

    // One line: Parcel(token "a.IA", i32 5, s16 "hi", null, binder, fd), or
    // Parcel(error DEAD_OBJECT) for a failed transaction. The other kinds:
    // i64 -5, bool true, f64 1.5 (the shortest form that reads back the
    // same; inf, -inf, nan, -nan), s8 "text" (escaped as s16 is, its
    // characters as UTF-16 code units), bytes 3 0a0b0c (the count, then
    // lowercase hex; an empty array is bytes 0). Should an entry not
    // decode, the line ends with the word malformed in its place and
    // nothing after it is shown.
    void print(TextOutput& out, uint32_t flags = 0) const;

  private:
    struct Entry;
    static status_t decodeEntry(const uint8_t* bytes, size_t size, size_t offset,
                                size_t objectCount, Entry* entry);
    static status_t checkReceived(const uint8_t* bytes, size_t size,
                                  const std::vector<ParcelObject>& objects);
    status_t decodeEntry(size_t offset, Entry* entry) const;
    status_t readEntry(uint32_t kind, Entry* entry) const;
    const ParcelObject& objectOf(const Entry& entry) const;
    status_t appendObject(ParcelObject object);
    status_t appendEntriesWithObjects(const Parcel& other);
    std::u16string textOf(const Entry& entry) const;
    void appendEntryText(std::string& line, const Entry& entry) const;
    // Makes room for `extra` more bytes, taking large buffers from the
    // process's cache so that big parcels reuse memory that is already mapped.
    void reserveFor(size_t extra);
    void appendWord(uint32_t word);
    void appendBytes(const void* bytes, size_t size);
    status_t appendCounted(uint32_t kind, const void* items, size_t count, size_t itemSize);
    status_t sizeStatus() const;

    // The entries are mData from mBegin on: a received buffer is adopted
    // with whatever preceded the parcel in its frame.
    std::vector<uint8_t> mData;
    size_t mBegin = 0;
    std::vector<ParcelObject> mObjects;
    mutable size_t mPosition = 0;
    status_t mError = OK;
};

// Appends `text` as it appears between the quotes of a printed parcel:
// \" \\ \n \r \t, \xHH for other control characters and DEL, \uHHHH for
// code units from 0x80 up, everything else as is.
void appendEscaped(std::string& out, std::u16string_view text);

}  // namespace quorlin
