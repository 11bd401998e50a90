// Parcel entries in their wire encoding, and their one-line rendering.
#include "quorlin/parcel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "buffer_cache.h"
#include "quorlin/binder.h"
#include "quorlin/text_output.h"

namespace quorlin {

namespace {

// Every entry starts with a 32-bit kind and keeps 4-byte alignment:
//   token, string16: kind, unit count, the UTF-16 units, zero padding
//   int32: kind, value
//   null binder: kind
//   binder, file descriptor: kind, index into the parcel's objects
enum EntryKind : uint32_t {
    kTokenEntry = 1,
    kInt32Entry = 2,
    kString16Entry = 3,
    kNullBinderEntry = 4,
    kBinderEntry = 5,
    kFileDescriptorEntry = 6,
};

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

size_t paddedTextSize(size_t units) {
    return (units * 2 + 3) & ~size_t{3};
}

uint32_t loadWord(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}

bool allZero(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

const char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char16_t unit, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kHexDigits[(unit >> shift) & 0xF]);
    }
}

}  // namespace

struct Parcel::Entry {
    uint32_t kind = 0;
    size_t size = 0;  // bytes, header included
    int32_t value = 0;
    size_t textOffset = 0;
    size_t textUnits = 0;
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

void Parcel::appendUnits(std::u16string_view text) {
    reserveFor(kWordSize + paddedTextSize(text.size()));
    appendWord(static_cast<uint32_t>(text.size()));
    const size_t at = mData.size();
    mData.resize(at + paddedTextSize(text.size()), 0);
    std::memcpy(mData.data() + at, text.data(), text.size() * 2);
}

void Parcel::writeInterfaceToken(const String16& interface) {
    appendWord(kTokenEntry);
    appendUnits(interface.view());
}

void Parcel::writeInt32(int32_t value) {
    appendWord(kInt32Entry);
    appendWord(static_cast<uint32_t>(value));
}

void Parcel::writeString16(const String16& text) {
    writeString16(text.view());
}

void Parcel::writeString16(std::u16string_view text) {
    appendWord(kString16Entry);
    appendUnits(text);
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
        return OK;
    }
    return appendObject({ParcelObject::Kind::kBinder, binder, nullptr});
}

status_t Parcel::writeFileDescriptor(int fd) {
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return errno == EMFILE || errno == ENFILE ? LIMIT_EXCEEDED : BAD_VALUE;
    }
    return appendObject({ParcelObject::Kind::kFileDescriptor, nullptr,
                         std::make_shared<const ParcelFd>(duplicate)});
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
        case kTokenEntry:
        case kString16Entry: {
            if (remaining < 2 * kWordSize) {
                return BAD_MESSAGE;
            }
            const size_t units = loadWord(at + kWordSize);
            const size_t room = remaining - 2 * kWordSize;
            if (units > room / 2 || paddedTextSize(units) > room) {
                return BAD_MESSAGE;
            }
            const size_t padding = paddedTextSize(units) - units * 2;
            if (!allZero(at + 2 * kWordSize + units * 2, padding)) {
                return BAD_MESSAGE;
            }
            decoded.size = 2 * kWordSize + paddedTextSize(units);
            decoded.textOffset = offset + 2 * kWordSize;
            decoded.textUnits = units;
            break;
        }
        default:
            return BAD_MESSAGE;
    }
    *entry = decoded;
    return OK;
}

std::u16string Parcel::textOf(const Entry& entry) const {
    std::u16string units(entry.textUnits, u'\0');
    std::memcpy(units.data(), data() + entry.textOffset, entry.textUnits * 2);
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
        switch (entry.kind) {
            case kTokenEntry:
            case kString16Entry: {
                line += entry.kind == kTokenEntry ? "token \"" : "s16 \"";
                appendEscaped(line, textOf(entry));
                line += '"';
                break;
            }
            case kInt32Entry:
                line += "i32 " + std::to_string(entry.value);
                break;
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
    line += ')';
    out.writeText(line.data(), line.size());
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
