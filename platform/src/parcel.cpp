// Parcel entries in their wire encoding, and their one-line rendering.
#include "quorlin/parcel.h"

#include <algorithm>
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
//   binder: kind, index into the parcel's objects (local parcels only)
enum EntryKind : uint32_t {
    kTokenEntry = 1,
    kInt32Entry = 2,
    kString16Entry = 3,
    kNullBinderEntry = 4,
    kBinderEntry = 5,
};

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

Parcel::Parcel() = default;
Parcel::~Parcel() {
    internal::giveBuffer(std::move(mData));
}
Parcel::Parcel(const Parcel&) = default;
Parcel& Parcel::operator=(const Parcel&) = default;
Parcel::Parcel(Parcel&&) noexcept = default;
Parcel& Parcel::operator=(Parcel&&) noexcept = default;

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

void Parcel::writeStrongBinder(const sp<IBinder>& binder) {
    if (binder == nullptr) {
        appendWord(kNullBinderEntry);
        return;
    }
    appendWord(kBinderEntry);
    appendWord(static_cast<uint32_t>(mObjects.size()));
    mObjects.push_back(binder);
}

void Parcel::appendFrom(const Parcel& other) {
    reserveFor(other.dataSize());
    if (other.mObjects.empty()) {
        mData.insert(mData.end(), other.data(), other.data() + other.dataSize());
        return;
    }
    // Object indices are per parcel, so binder entries are written anew.
    Entry entry;
    for (size_t offset = 0; offset < other.dataSize(); offset += entry.size) {
        other.decodeEntry(offset, &entry);
        if (entry.kind == kBinderEntry) {
            writeStrongBinder(other.mObjects[entry.object]);
        } else {
            mData.insert(mData.end(), other.data() + offset, other.data() + offset + entry.size);
        }
    }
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
            if (remaining < 2 * kWordSize) {
                return BAD_MESSAGE;
            }
            decoded.size = 2 * kWordSize;
            decoded.value = static_cast<int32_t>(loadWord(at + kWordSize));
            decoded.object = loadWord(at + kWordSize);
            if (decoded.kind == kBinderEntry && decoded.object >= objectCount) {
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

status_t Parcel::readStrongBinder(sp<IBinder>* binder) const {
    Entry entry;
    if (readEntry(kNullBinderEntry, &entry) == OK) {
        *binder = nullptr;
        return OK;
    }
    if (const status_t status = readEntry(kBinderEntry, &entry); status != OK) {
        return status;
    }
    *binder = mObjects[entry.object];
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

status_t Parcel::checkReceived(const uint8_t* bytes, size_t size) {
    Entry entry;
    for (size_t offset = 0; offset < size; offset += entry.size) {
        // Received parcels carry no objects, so any binder entry is refused.
        if (decodeEntry(bytes, size, offset, 0, &entry) != OK) {
            return BAD_MESSAGE;
        }
    }
    return OK;
}

status_t Parcel::setData(const uint8_t* bytes, size_t size) {
    if (checkReceived(bytes, size) != OK) {
        return BAD_MESSAGE;
    }
    clear();
    reserveFor(size);
    mData.assign(bytes, bytes + size);
    return OK;
}

status_t Parcel::adoptData(std::vector<uint8_t>&& buffer, size_t begin) {
    if (begin > buffer.size() ||
        checkReceived(buffer.data() + begin, buffer.size() - begin) != OK) {
        return BAD_MESSAGE;
    }
    clear();
    internal::giveBuffer(std::move(mData));
    mData = std::move(buffer);
    mBegin = begin;
    return OK;
}

void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
    std::string line = "Parcel(";
    if (mError != OK) {
        line += "error " + statusName(mError);
    }
    Entry entry;
    for (size_t offset = 0; offset < dataSize(); offset += entry.size) {
        decodeEntry(offset, &entry);
        if (offset != 0) {
            line += ", ";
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
