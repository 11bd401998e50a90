// Parcel entries in their wire encoding, and their one-line rendering.
#include "quorlin/parcel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "buffer_cache.h"
#include "quorlin/binder.h"
#include "quorlin/text_output.h"
#include "utf8.h"

namespace quorlin {

namespace {

// Every entry starts with a 32-bit kind and keeps 4-byte alignment; values
// are in host order (hosts of another byte order are refused at the bridge):
//   token, string16: kind, unit count, the UTF-16 units, zero padding
//   string8, byte array: kind, byte count, the bytes, zero padding; a
//     string8 is valid UTF-8
//   int32: kind, value
//   int64, double (IEEE 754): kind, the 8 bytes of the value
//   bool: kind, 0 or 1
//   null binder: kind
//   binder, file descriptor: kind, index into the parcel's objects
enum EntryKind : uint32_t {
    kTokenEntry = 1,
    kInt32Entry = 2,
    kString16Entry = 3,
    kNullBinderEntry = 4,
    kBinderEntry = 5,
    kFileDescriptorEntry = 6,
    kInt64Entry = 7,
    kBoolEntry = 8,
    kDoubleEntry = 9,
    kString8Entry = 10,
    kByteArrayEntry = 11,
};

// The size of one counted item of an entry that holds a count, else 0.
size_t countedItemSize(uint32_t kind) {
    switch (kind) {
        case kTokenEntry:
        case kString16Entry:
            return 2;
        case kString8Entry:
        case kByteArrayEntry:
            return 1;
        default:
            return 0;
    }
}

bool isObjectEntry(uint32_t kind) {
    return kind == kBinderEntry || kind == kFileDescriptorEntry;
}

uint32_t entryKindOf(ParcelObject::Kind kind) {
    return kind == ParcelObject::Kind::kBinder ? kBinderEntry : kFileDescriptorEntry;
}

// What a transport hands over must be usable as it is: every read of an
// object entry then finds what its kind promises.
bool holdsWhatItsKindSays(const ParcelObject& object) {
    switch (object.kind) {
        case ParcelObject::Kind::kBinder:
            return object.binder != nullptr && object.fd == nullptr;
        case ParcelObject::Kind::kFileDescriptor:
            return object.binder == nullptr && object.fd != nullptr && object.fd->get() >= 0;
    }
    return false;
}

constexpr size_t kWordSize = 4;
constexpr size_t kWideSize = 8;

size_t paddedSize(size_t bytes) {
    return (bytes + 3) & ~size_t{3};
}

uint32_t loadWord(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}

uint64_t loadWide(const uint8_t* at) {
    uint64_t wide;
    std::memcpy(&wide, at, sizeof(wide));
    return wide;
}

status_t duplicateFailure() {
    return errno == EMFILE || errno == ENFILE ? LIMIT_EXCEEDED : BAD_VALUE;
}

bool allZero(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// An entry that holds a count of items of `itemSize` bytes, then the items
// and zero padding to a whole word: its count and its size, header
// included. BAD_MESSAGE when the items or the padding pass the data.
status_t decodeCounted(const uint8_t* at, size_t remaining, size_t itemSize, size_t* count,
                       size_t* size) {
    if (remaining < 2 * kWordSize) {
        return BAD_MESSAGE;
    }
    const size_t items = loadWord(at + kWordSize);
    const size_t room = remaining - 2 * kWordSize;
    if (items > room / itemSize || paddedSize(items * itemSize) > room) {
        return BAD_MESSAGE;
    }
    const size_t bytes = items * itemSize;
    if (!allZero(at + 2 * kWordSize + bytes, paddedSize(bytes) - bytes)) {
        return BAD_MESSAGE;
    }
    *count = items;
    *size = 2 * kWordSize + paddedSize(bytes);
    return OK;
}

const char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char16_t unit, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kHexDigits[(unit >> shift) & 0xF]);
    }
}

void appendDouble(std::string& out, double value) {
    char text[32];
    const std::to_chars_result result = std::to_chars(std::begin(text), std::end(text), value);
    out.append(text, result.ptr);
}

}  // namespace

struct Parcel::Entry {
    uint32_t kind = 0;
    size_t size = 0;  // bytes, header included
    int32_t value = 0;
    uint64_t wide = 0;  // int64, double
    size_t payloadOffset = 0;
    size_t count = 0;  // UTF-16 units or bytes
    uint32_t object = 0;
};

ParcelFd::~ParcelFd() {
    if (mFd >= 0) {
        ::close(mFd);
    }
}

Parcel::Parcel() = default;
Parcel::~Parcel() {
    internal::giveBuffer(std::move(mData));
}
Parcel::Parcel(const Parcel&) = default;
Parcel& Parcel::operator=(const Parcel&) = default;

// Written out so that the parcel moved from is empty: with its offset left
// behind, an adopted parcel's dataSize() would wrap below zero.
Parcel::Parcel(Parcel&& other) noexcept
    : mData(std::move(other.mData)),
      mBegin(std::exchange(other.mBegin, 0)),
      mObjects(std::move(other.mObjects)),
      mPosition(std::exchange(other.mPosition, 0)),
      mError(std::exchange(other.mError, OK)) {}

Parcel& Parcel::operator=(Parcel&& other) noexcept {
    if (this != &other) {
        internal::giveBuffer(std::move(mData));
        mData = std::move(other.mData);
        mBegin = other.mBegin;
        mObjects = std::move(other.mObjects);
        mPosition = other.mPosition;
        mError = other.mError;
        other.clear();
    }
    return *this;
}

void Parcel::reserveFor(size_t extra) {
    const size_t needed = mData.size() + extra;
    if (needed <= mData.capacity() || needed < internal::kCachedBufferMinimum) {
        return;
    }
    std::vector<uint8_t> larger = internal::takeBuffer(std::max(needed, 2 * mData.capacity()));
    larger.assign(mData.begin(), mData.end());
    internal::giveBuffer(std::move(mData));
    mData = std::move(larger);
}

void Parcel::appendWord(uint32_t word) {
    const size_t at = mData.size();
    mData.resize(at + kWordSize);
    std::memcpy(mData.data() + at, &word, kWordSize);
}

void Parcel::appendBytes(const void* bytes, size_t size) {
    const size_t at = mData.size();
    mData.resize(at + size);
    std::memcpy(mData.data() + at, bytes, size);
}

status_t Parcel::sizeStatus() const {
    return dataSize() > kMaxDataSize ? PARCEL_TOO_LARGE : OK;
}

status_t Parcel::appendCounted(uint32_t kind, const void* items, size_t count, size_t itemSize) {
    if (count > UINT32_MAX) {
        return PARCEL_TOO_LARGE;  // the count word could not say how long it is
    }
    const size_t bytes = count * itemSize;
    reserveFor(2 * kWordSize + paddedSize(bytes));
    appendWord(kind);
    appendWord(static_cast<uint32_t>(count));
    const size_t at = mData.size();
    mData.resize(at + paddedSize(bytes), 0);
    if (bytes != 0) {
        std::memcpy(mData.data() + at, items, bytes);
    }
    return sizeStatus();
}

status_t Parcel::writeInterfaceToken(const String16& interface) {
    return appendCounted(kTokenEntry, interface.data(), interface.size(), 2);
}

status_t Parcel::writeInt32(int32_t value) {
    appendWord(kInt32Entry);
    appendWord(static_cast<uint32_t>(value));
    return sizeStatus();
}

status_t Parcel::writeInt64(int64_t value) {
    appendWord(kInt64Entry);
    appendBytes(&value, sizeof(value));
    return sizeStatus();
}

status_t Parcel::writeBool(bool value) {
    appendWord(kBoolEntry);
    appendWord(value ? 1 : 0);
    return sizeStatus();
}

status_t Parcel::writeDouble(double value) {
    appendWord(kDoubleEntry);
    appendBytes(&value, sizeof(value));
    return sizeStatus();
}

status_t Parcel::writeString16(const String16& text) {
    return writeString16(text.view());
}

status_t Parcel::writeString16(std::u16string_view text) {
    return appendCounted(kString16Entry, text.data(), text.size(), 2);
}

status_t Parcel::writeString8(std::string_view text) {
    if (!internal::isValidUtf8(text)) {
        return BAD_VALUE;
    }
    return appendCounted(kString8Entry, text.data(), text.size(), 1);
}

status_t Parcel::writeByteArray(const std::vector<uint8_t>& bytes) {
    return appendCounted(kByteArrayEntry, bytes.data(), bytes.size(), 1);
}

status_t Parcel::appendObject(ParcelObject object) {
    if (mObjects.size() >= kMaxObjects) {
        return LIMIT_EXCEEDED;
    }
    appendWord(entryKindOf(object.kind));
    appendWord(static_cast<uint32_t>(mObjects.size()));
    mObjects.push_back(std::move(object));
    return OK;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
    if (binder == nullptr) {
        appendWord(kNullBinderEntry);
        return sizeStatus();
    }
    if (const status_t status = appendObject({ParcelObject::Kind::kBinder, binder, nullptr});
        status != OK) {
        return status;
    }
    return sizeStatus();
}

status_t Parcel::writeFileDescriptor(int fd) {
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return duplicateFailure();
    }
    if (const status_t status = appendObject({ParcelObject::Kind::kFileDescriptor, nullptr,
                                              std::make_shared<const ParcelFd>(duplicate)});
        status != OK) {
        return status;
    }
    return sizeStatus();
}

status_t Parcel::appendFrom(const Parcel& other) {
    if (&other == this) {
        // Reading entries while writing after them would read what it wrote.
        const Parcel copy(other);
        return appendFrom(copy);
    }
    reserveFor(other.dataSize());
    if (other.mObjects.empty()) {
        mData.insert(mData.end(), other.data(), other.data() + other.dataSize());
        return OK;
    }
    return appendEntriesWithObjects(other);
}

// Object indices are per parcel, so object entries are written anew.
status_t Parcel::appendEntriesWithObjects(const Parcel& other) {
    const size_t sizeBefore = mData.size();
    const size_t objectsBefore = mObjects.size();
    Entry entry;
    for (size_t offset = 0; offset < other.dataSize(); offset += entry.size) {
        status_t status = other.decodeEntry(offset, &entry);
        if (status == OK && isObjectEntry(entry.kind)) {
            status = appendObject(other.mObjects[entry.object]);
        } else if (status == OK) {
            mData.insert(mData.end(), other.data() + offset, other.data() + offset + entry.size);
        }
        if (status != OK) {
            mData.resize(sizeBefore);
            mObjects.resize(objectsBefore);
            return status;
        }
    }
    return OK;
}

status_t Parcel::decodeEntry(size_t offset, Entry* entry) const {
    return decodeEntry(data(), dataSize(), offset, mObjects.size(), entry);
}

status_t Parcel::decodeEntry(const uint8_t* bytes, size_t size, size_t offset, size_t objectCount,
                             Entry* entry) {
    if (offset >= size || size - offset < kWordSize) {
        return NOT_ENOUGH_DATA;
    }
    const size_t remaining = size - offset;
    const uint8_t* at = bytes + offset;
    Entry decoded;
    decoded.kind = loadWord(at);
    switch (decoded.kind) {
        case kNullBinderEntry:
            decoded.size = kWordSize;
            break;
        case kInt32Entry:
        case kBinderEntry:
        case kFileDescriptorEntry:
            if (remaining < 2 * kWordSize) {
                return BAD_MESSAGE;
            }
            decoded.size = 2 * kWordSize;
            decoded.value = static_cast<int32_t>(loadWord(at + kWordSize));
            decoded.object = loadWord(at + kWordSize);
            if (isObjectEntry(decoded.kind) && decoded.object >= objectCount) {
                return BAD_MESSAGE;
            }
            break;
        case kBoolEntry:
            if (remaining < 2 * kWordSize || loadWord(at + kWordSize) > 1) {
                return BAD_MESSAGE;
            }
            decoded.size = 2 * kWordSize;
            decoded.value = static_cast<int32_t>(loadWord(at + kWordSize));
            break;
        case kInt64Entry:
        case kDoubleEntry:
            if (remaining < kWordSize + kWideSize) {
                return BAD_MESSAGE;
            }
            decoded.size = kWordSize + kWideSize;
            decoded.wide = loadWide(at + kWordSize);
            break;
        case kTokenEntry:
        case kString16Entry:
        case kString8Entry:
        case kByteArrayEntry:
            if (decodeCounted(at, remaining, countedItemSize(decoded.kind), &decoded.count,
                              &decoded.size) != OK) {
                return BAD_MESSAGE;
            }
            decoded.payloadOffset = offset + 2 * kWordSize;
            break;
        default:
            return BAD_MESSAGE;
    }
    if (decoded.kind == kString8Entry &&
        !internal::isValidUtf8(
            {reinterpret_cast<const char*>(at + 2 * kWordSize), decoded.count})) {
        return BAD_MESSAGE;
    }
    *entry = decoded;
    return OK;
}

std::u16string Parcel::textOf(const Entry& entry) const {
    std::u16string units(entry.count, u'\0');
    std::memcpy(units.data(), data() + entry.payloadOffset, entry.count * 2);
    return units;
}

status_t Parcel::readEntry(uint32_t kind, Entry* entry) const {
    Entry next;
    if (const status_t status = decodeEntry(mPosition, &next); status != OK) {
        return status;
    }
    if (next.kind != kind) {
        return BAD_TYPE;
    }
    mPosition += next.size;
    *entry = next;
    return OK;
}

status_t Parcel::readInterfaceToken(String16* interface) const {
    Entry entry;
    if (const status_t status = readEntry(kTokenEntry, &entry); status != OK) {
        return status;
    }
    *interface = String16(textOf(entry));
    return OK;
}

status_t Parcel::readInt32(int32_t* value) const {
    Entry entry;
    if (const status_t status = readEntry(kInt32Entry, &entry); status != OK) {
        return status;
    }
    *value = entry.value;
    return OK;
}

int32_t Parcel::readInt32() const {
    int32_t value = 0;
    readInt32(&value);
    return value;
}

status_t Parcel::readString16(String16* text) const {
    Entry entry;
    if (const status_t status = readEntry(kString16Entry, &entry); status != OK) {
        return status;
    }
    *text = String16(textOf(entry));
    return OK;
}

String16 Parcel::readString16() const {
    String16 text;
    readString16(&text);
    return text;
}

status_t Parcel::readInt64(int64_t* value) const {
    Entry entry;
    if (const status_t status = readEntry(kInt64Entry, &entry); status != OK) {
        return status;
    }
    *value = static_cast<int64_t>(entry.wide);
    return OK;
}

status_t Parcel::readBool(bool* value) const {
    Entry entry;
    if (const status_t status = readEntry(kBoolEntry, &entry); status != OK) {
        return status;
    }
    *value = entry.value != 0;
    return OK;
}

status_t Parcel::readDouble(double* value) const {
    Entry entry;
    if (const status_t status = readEntry(kDoubleEntry, &entry); status != OK) {
        return status;
    }
    std::memcpy(value, &entry.wide, sizeof(*value));
    return OK;
}

status_t Parcel::readString8(std::string* text) const {
    Entry entry;
    if (const status_t status = readEntry(kString8Entry, &entry); status != OK) {
        return status;
    }
    text->assign(reinterpret_cast<const char*>(data() + entry.payloadOffset), entry.count);
    return OK;
}

status_t Parcel::readByteArray(std::vector<uint8_t>* bytes) const {
    Entry entry;
    if (const status_t status = readEntry(kByteArrayEntry, &entry); status != OK) {
        return status;
    }
    const uint8_t* first = data() + entry.payloadOffset;
    bytes->assign(first, first + entry.count);
    return OK;
}

// The entry's index is in range (the decoder checks it) and its object of
// the entry's kind: writes keep that, and received parcels are checked for it.
const ParcelObject& Parcel::objectOf(const Entry& entry) const {
    const ParcelObject& object = mObjects[entry.object];
    assert(entryKindOf(object.kind) == entry.kind);
    return object;
}

status_t Parcel::readStrongBinder(sp<IBinder>* binder) const {
    Entry entry;
    if (readEntry(kNullBinderEntry, &entry) == OK) {
        *binder = nullptr;
        return OK;
    }
    if (const status_t status = readEntry(kBinderEntry, &entry); status != OK) {
        return status;
    }
    *binder = objectOf(entry).binder;
    return OK;
}

status_t Parcel::readFileDescriptor(int* fd) const {
    Entry entry;
    if (const status_t status = readEntry(kFileDescriptorEntry, &entry); status != OK) {
        return status;
    }
    *fd = objectOf(entry).fd->get();
    return OK;
}

status_t Parcel::readUniqueFileDescriptor(UniqueFd* fd) const {
    const size_t start = mPosition;
    int held = -1;
    if (const status_t status = readFileDescriptor(&held); status != OK) {
        return status;
    }
    const int duplicate = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        mPosition = start;
        return duplicateFailure();
    }
    fd->reset(duplicate);
    return OK;
}

void Parcel::setDataPosition(size_t position) const {
    mPosition = position;
}

void Parcel::setError(status_t status) {
    clear();
    mError = status;
}

void Parcel::clear() {
    mData.clear();
    mBegin = 0;
    mObjects.clear();
    mPosition = 0;
    mError = OK;
}

// Objects are referred to once each and in order, so that a received
// parcel is checked in one pass and no object can be read twice or lost.
status_t Parcel::checkReceived(const uint8_t* bytes, size_t size,
                               const std::vector<ParcelObject>& objects) {
    if (objects.size() > kMaxObjects ||
        !std::all_of(objects.begin(), objects.end(), holdsWhatItsKindSays)) {
        return BAD_MESSAGE;
    }
    size_t nextObject = 0;
    Entry entry;
    for (size_t offset = 0; offset < size; offset += entry.size) {
        if (decodeEntry(bytes, size, offset, objects.size(), &entry) != OK) {
            return BAD_MESSAGE;
        }
        if (!isObjectEntry(entry.kind)) {
            continue;
        }
        if (entry.object != nextObject || entryKindOf(objects[nextObject].kind) != entry.kind) {
            return BAD_MESSAGE;
        }
        ++nextObject;
    }
    return nextObject == objects.size() ? OK : BAD_MESSAGE;
}

status_t Parcel::objectKindsOf(const uint8_t* bytes, size_t size,
                               std::vector<ParcelObject::Kind>* kinds) {
    std::vector<ParcelObject::Kind> found;
    Entry entry;
    for (size_t offset = 0; offset < size; offset += entry.size) {
        if (decodeEntry(bytes, size, offset, kMaxObjects, &entry) != OK) {
            return BAD_MESSAGE;
        }
        if (!isObjectEntry(entry.kind)) {
            continue;
        }
        if (entry.object != found.size()) {
            return BAD_MESSAGE;
        }
        found.push_back(entry.kind == kBinderEntry ? ParcelObject::Kind::kBinder
                                                   : ParcelObject::Kind::kFileDescriptor);
    }
    *kinds = std::move(found);
    return OK;
}

status_t Parcel::setData(const uint8_t* bytes, size_t size) {
    return setData(bytes, size, {});
}

status_t Parcel::setData(const uint8_t* bytes, size_t size, std::vector<ParcelObject> objects) {
    if (checkReceived(bytes, size, objects) != OK) {
        return BAD_MESSAGE;
    }
    clear();
    reserveFor(size);
    mData.assign(bytes, bytes + size);
    mObjects = std::move(objects);
    return OK;
}

status_t Parcel::adoptData(std::vector<uint8_t>&& buffer, size_t begin) {
    return adoptData(std::move(buffer), begin, {});
}

status_t Parcel::adoptData(std::vector<uint8_t>&& buffer, size_t begin,
                           std::vector<ParcelObject> objects) {
    if (begin > buffer.size() ||
        checkReceived(buffer.data() + begin, buffer.size() - begin, objects) != OK) {
        return BAD_MESSAGE;
    }
    clear();
    internal::giveBuffer(std::move(mData));
    mData = std::move(buffer);
    mBegin = begin;
    mObjects = std::move(objects);
    return OK;
}

void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
    std::string line = "Parcel(";
    if (mError != OK) {
        line += "error " + statusName(mError);
    }
    Entry entry;
    for (size_t offset = 0; offset < dataSize(); offset += entry.size) {
        if (offset != 0) {
            line += ", ";
        }
        if (decodeEntry(offset, &entry) != OK) {
            line += "malformed";
            break;
        }
        appendEntryText(line, entry);
    }
    line += ')';
    out.writeText(line.data(), line.size());
}

void Parcel::appendEntryText(std::string& line, const Entry& entry) const {
    const uint8_t* payload = data() + entry.payloadOffset;
    switch (entry.kind) {
        case kTokenEntry:
        case kString16Entry:
            line += entry.kind == kTokenEntry ? "token \"" : "s16 \"";
            appendEscaped(line, textOf(entry));
            line += '"';
            break;
        case kString8Entry:
            // Shown as a string16 of the same text would be, so that the
            // line stays ASCII and one text prints one way whatever its kind.
            line += "s8 \"";
            appendEscaped(line, String16(std::string_view(reinterpret_cast<const char*>(payload),
                                                          entry.count))
                                    .view());
            line += '"';
            break;
        case kByteArrayEntry:
            line += "bytes " + std::to_string(entry.count);
            if (entry.count != 0) {
                line += ' ';
            }
            for (size_t i = 0; i < entry.count; ++i) {
                appendHex(line, payload[i], 2);
            }
            break;
        case kInt32Entry:
            line += "i32 " + std::to_string(entry.value);
            break;
        case kInt64Entry:
            line += "i64 " + std::to_string(static_cast<int64_t>(entry.wide));
            break;
        case kBoolEntry:
            line += entry.value != 0 ? "bool true" : "bool false";
            break;
        case kDoubleEntry: {
            double value;
            std::memcpy(&value, &entry.wide, sizeof(value));
            line += "f64 ";
            appendDouble(line, value);
            break;
        }
        case kNullBinderEntry:
            line += "null";
            break;
        case kBinderEntry:
            line += "binder";
            break;
        case kFileDescriptorEntry:
            line += "fd";
            break;
    }
}

void appendEscaped(std::string& out, std::u16string_view text) {
    for (const char16_t unit : text) {
        switch (unit) {
            case u'"':
                out += "\\\"";
                continue;
            case u'\\':
                out += "\\\\";
                continue;
            case u'\n':
                out += "\\n";
                continue;
            case u'\r':
                out += "\\r";
                continue;
            case u'\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (unit < 0x20 || unit == 0x7F) {
            out += "\\x";
            appendHex(out, unit, 2);
        } else if (unit >= 0x80) {
            out += "\\u";
            appendHex(out, unit, 4);
        } else {
            out.push_back(static_cast<char>(unit));
        }
    }
}

}  // namespace quorlin
