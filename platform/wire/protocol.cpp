// Checks shared by the manager and its peers.
#include "protocol.h"

#include "ipc_limits.h"

namespace quorlin::ipc {

bool isValidServiceName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) {
        return false;
    }
    for (const char16_t unit : name) {
        // C0 controls, DEL and C1 controls: nothing a name needs, and each
        // could confuse a log or a terminal that shows it.
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) {
            return false;
        }
    }
    return true;
}

status_t payloadParcel(const Frame& frame, Parcel* parcel) {
    return parcel->setData(frame.payload, frame.size);
}

status_t takeParcel(FrameReceiver& receiver, const Frame& frame, size_t prefix, Parcel* parcel) {
    if (frame.size < prefix) {
        return BAD_MESSAGE;
    }
    std::vector<uint8_t> buffer;
    if (receiver.releaseBuffer(frame, &buffer)) {
        const size_t begin = static_cast<size_t>(frame.payload - buffer.data()) + prefix;
        return parcel->adoptData(std::move(buffer), begin);
    }
    return parcel->setData(frame.payload + prefix, frame.size - prefix);
}

}  // namespace quorlin::ipc
