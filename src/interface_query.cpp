// The interface query and text narrowing that list and call share.
#include "interface_query.h"

#include "quorlin/service_manager.h"

namespace quorlin::tool {

String16 queryInterfaceName(const sp<IBinder>& service, std::chrono::milliseconds timeout) {
    return askInterfaceName(service, timeout);
}

String8 narrowToAscii(const String16& text) {
    String8 narrowed;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit == 0) {
            continue;  // its one-character text is empty
        }
        // Names come from other processes: they must not reach the user's
        // terminal as control sequences, nor split a line of the listing.
        const bool printable = unit >= 0x20 && unit < 0x7F;
        const char piece[2] = {printable ? static_cast<char>(unit) : '?', '\0'};
        narrowed.append(piece);
    }
    return narrowed;
}

}  // namespace quorlin::tool
