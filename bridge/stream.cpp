// Encoding and checking the bridge's stream messages.
#include "stream.h"

#include <bit>
#include <cstring>

namespace quorlin::bridge {

namespace {

// Writes the low byte first, so the field is little-endian on any host: 0x1234 appends 0x34, then
// 0x12.
void appendU16(uint16_t value, std::vector<uint8_t>* out) {
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

// Reverses appendU16 and needs two readable bytes at bytes: 0x34, 0x12 gives 0x1234.
uint16_t readU16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Checks the channel and body size each kind allows; a Frame with newChannels 2 needs a size of at
// least 2 * 12 = 24 bytes and at most kMaxBody. Hello alone uses channel 0.
bool bodySizeFits(const MessageHeader& header, std::string* problem) {
    bool fits = false;
    switch (header.kind) {
        case MessageKind::kHello:
            fits = header.channel == 0 && header.size == kHelloSize;
            break;
        case MessageKind::kOpen:
        case MessageKind::kClose:
            fits = header.channel != 0 && header.size == 0;
            break;
        case MessageKind::kCredit:
            fits = header.channel != 0 && header.size == 4;
            break;
        case MessageKind::kFrame:
            fits = header.channel != 0 && header.newChannels <= ipc::kMaxFrameDescriptors &&
                   header.size >= header.newChannels * kNewChannelSize && header.size <= kMaxBody;
            break;
    }
    if (!fits) {
        *problem = "a malformed message of kind " + std::to_string(static_cast<int>(header.kind));
    }
    return fits;
}

}  // namespace

// Any native order other than little-endian is reported as kBig.
ByteOrder hostByteOrder() {
    return std::endian::native == std::endian::little ? ByteOrder::kLittle : ByteOrder::kBig;
}

// The final return covers a byte outside the enum, such as one cast straight from a peer's hello.
const char* byteOrderName(ByteOrder order) {
    switch (order) {
        case ByteOrder::kLittle:
            return "little-endian";
        case ByteOrder::kBig:
            return "big-endian";
    }
    return "unknown byte order";
}

// Two little-endian halves, low half first: 0x11223344 appends 44 33 22 11.
void appendU32(uint32_t value, std::vector<uint8_t>* out) {
    appendU16(static_cast<uint16_t>(value), out);
    appendU16(static_cast<uint16_t>(value >> 16), out);
}

// Needs four readable bytes at bytes.
uint32_t readU32(const uint8_t* bytes) {
    return readU16(bytes) | (static_cast<uint32_t>(readU16(bytes + 2)) << 16);
}

// Low 32 bits first, so the eight bytes are little-endian.
void appendU64(uint64_t value, std::vector<uint8_t>* out) {
    appendU32(static_cast<uint32_t>(value), out);
    appendU32(static_cast<uint32_t>(value >> 32), out);
}

uint64_t readU64(const uint8_t* bytes) {
    return readU32(bytes) | (static_cast<uint64_t>(readU32(bytes + 4)) << 32);
}

// Writes 4 + 4 + 1 + 1 + 2 = kHeaderSize bytes, in the order parseHeader reads them back.
void appendHeader(const MessageHeader& header, std::vector<uint8_t>* out) {
    appendU32(header.size, out);
    appendU32(header.channel, out);
    out->push_back(static_cast<uint8_t>(header.kind));
    out->push_back(header.newChannels);
    appendU16(header.frameType, out);
}

// The caller must supply kHeaderSize bytes. The fields are filled in before any check, so header
// holds the raw values even when false is returned.
bool parseHeader(const uint8_t* bytes, MessageHeader* header, std::string* problem) {
    header->size = readU32(bytes);
    header->channel = readU32(bytes + 4);
    header->kind = static_cast<MessageKind>(bytes[8]);
    header->newChannels = bytes[9];
    header->frameType = readU16(bytes + 10);
    // The range check runs before bodySizeFits, so that switch only ever sees one of its five
    // kinds.
    if (bytes[8] < static_cast<uint8_t>(MessageKind::kHello) ||
        bytes[8] > static_cast<uint8_t>(MessageKind::kClose)) {
        *problem = "a message of unknown kind " + std::to_string(bytes[8]);
        return false;
    }
    return bodySizeFits(*header, problem);
}

// The header's size is kHelloSize, 8 + 4 + 1 = 13, matching the magic, version and order byte that
// follow.
void appendHello(std::vector<uint8_t>* out) {
    appendHeader({kHelloSize, 0, MessageKind::kHello, 0, 0}, out);
    out->insert(out->end(), kMagic, kMagic + sizeof(kMagic));
    appendU32(kProtocolVersion, out);
    out->push_back(static_cast<uint8_t>(hostByteOrder()));
}

bool parseHello(const uint8_t* body, size_t size, Hello* hello, std::string* problem) {
    // The size is compared first, so memcmp never reads beyond a short body. The version and order
    // byte are only read here, not compared.
    if (size != kHelloSize || std::memcmp(body, kMagic, sizeof(kMagic)) != 0) {
        *problem = "the other end is not a quorlin bridge";
        return false;
    }
    hello->version = readU32(body + sizeof(kMagic));
    hello->payloadOrder = static_cast<ByteOrder>(body[sizeof(kMagic) + 4]);
    return true;
}

}  // namespace quorlin::bridge
