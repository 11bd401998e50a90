// The bridge's stream: the messages two bridges exchange over a byte
// transport (an SSH channel, a pipe). Every field is little-endian, whatever
// the host, so hosts of different architectures can talk; a frame's payload
// travels as the platform encodes it, and the handshake names that encoding's
// byte order so that a mismatch is refused rather than misread.
//
// Each message is a 12-byte header, then `size` bytes of body:
//   u32 size, u32 channel, u8 kind, u8 new channels, u16 frame type
// Hello   (channel 0)  body: 8-byte magic, u32 version, u8 payload byte order
// Open    (channel c)  the listening side asks for a connection to its peer's
//                      manager as channel c; no body
// Frame   (channel c)  one frame for channel c: for each channel made for its
//                      descriptors, in order, its u32 id and the u64 token of
//                      what it leads to (identity.h; 0: not known), then
//                      the payload
// Credit  (channel c)  body: u32 bytes of channel c's frames delivered
// Close   (channel c)  the sender's end of channel c is gone; no body
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

namespace quorlin::bridge {

constexpr uint32_t kProtocolVersion = 2;
constexpr char kMagic[8] = {'Q', 'R', 'L', 'N', 'B', 'R', 'D', 'G'};

// A channel's frames in flight, sent and not yet reported delivered by the
// far side: a sender waits at this many bytes, so one channel whose reader
// is slow holds at most this plus one frame at the far end.
constexpr uint32_t kChannelWindow = 256 * 1024;
// Channels open at once on one stream.
constexpr size_t kMaxChannels = 4096;
// Bytes a bridge queues for the transport before it stops reading its own
// sockets, until the transport has taken half of them.
constexpr size_t kMaxTransportBacklog = 4 * 1024 * 1024;

enum class MessageKind : uint8_t {
    kHello = 1,
    kOpen = 2,
    kFrame = 3,
    kCredit = 4,
    kClose = 5,
};

enum class ByteOrder : uint8_t { kLittle = 1, kBig = 2 };

struct MessageHeader {
    uint32_t size = 0;
    uint32_t channel = 0;
    MessageKind kind{};
    uint8_t newChannels = 0;
    uint16_t frameType = 0;
};

constexpr size_t kHeaderSize = 12;
constexpr size_t kHelloSize = sizeof(kMagic) + 4 + 1;
// A new channel in a Frame's body: its id and its token.
constexpr size_t kNewChannelSize = 4 + 8;
// The largest body: a call's payload with a new channel per descriptor.
constexpr size_t kMaxBody = ipc::kMaxFrameDescriptors * kNewChannelSize + ipc::kMaxPeerPayload;

struct Hello {
    uint32_t version = 0;
    ByteOrder payloadOrder{};
};

ByteOrder hostByteOrder();
const char* byteOrderName(ByteOrder order);

void appendHeader(const MessageHeader& header, std::vector<uint8_t>* out);
void appendU32(uint32_t value, std::vector<uint8_t>* out);
uint32_t readU32(const uint8_t* bytes);
void appendU64(uint64_t value, std::vector<uint8_t>* out);
uint64_t readU64(const uint8_t* bytes);

// The header at `bytes`: false, with the reason, when no peer of ours
// would send it (an unknown kind, a body larger than any message takes, a
// body where the kind has none).
bool parseHeader(const uint8_t* bytes, MessageHeader* header, std::string* problem);

void appendHello(std::vector<uint8_t>* out);
// False, with the reason, when the body is not a bridge's hello.
bool parseHello(const uint8_t* body, size_t size, Hello* hello, std::string* problem);

}  // namespace quorlin::bridge
