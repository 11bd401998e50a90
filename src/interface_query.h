// Asking a service for its interface name, and narrowing text for display.
#pragma once

#include <chrono>

#include "quorlin/binder.h"
#include "quorlin/string16.h"
#include "quorlin/string8.h"

namespace quorlin::tool {

// The interface name the service reports; empty when the reference is
// empty, the query fails or the reply holds no string.
// `timeout` bounds the wait (kNoTimeout: the library's own bound).
String16 queryInterfaceName(const sp<IBinder>& service,
                            std::chrono::milliseconds timeout = kNoTimeout);

// Printable bytes for a name from another process: 7-bit text stays, a
// control character or a code unit from 0x80 up becomes "?", and a zero
// code unit leaves no trace.
String8 narrowToAscii(const String16& text);

}  // namespace quorlin::tool
