// Names of the platform's status values.
#include "quorlin/status.h"

namespace quorlin {

namespace {

// Returns nullptr for any value that has no case, which lets statusName tell known codes from
// unknown ones without a sentinel string.
const char* knownStatusName(status_t status) {
    switch (status) {
        case OK:
            return "OK";
        case UNKNOWN_ERROR:
            return "UNKNOWN_ERROR";
        case NO_MEMORY:
            return "NO_MEMORY";
        case INVALID_OPERATION:
            return "INVALID_OPERATION";
        case BAD_VALUE:
            return "BAD_VALUE";
        case BAD_TYPE:
            return "BAD_TYPE";
        case NAME_NOT_FOUND:
            return "NAME_NOT_FOUND";
        case PERMISSION_DENIED:
            return "PERMISSION_DENIED";
        case ALREADY_EXISTS:
            return "ALREADY_EXISTS";
        case DEAD_OBJECT:
            return "DEAD_OBJECT";
        case FAILED_TRANSACTION:
            return "FAILED_TRANSACTION";
        case NOT_ENOUGH_DATA:
            return "NOT_ENOUGH_DATA";
        case UNKNOWN_TRANSACTION:
            return "UNKNOWN_TRANSACTION";
        case WOULD_BLOCK:
            return "WOULD_BLOCK";
        case TIMED_OUT:
            return "TIMED_OUT";
        case BAD_MESSAGE:
            return "BAD_MESSAGE";
        case PARCEL_TOO_LARGE:
            return "PARCEL_TOO_LARGE";
        case LIMIT_EXCEEDED:
            return "LIMIT_EXCEEDED";
    }
    return nullptr;
}

}  // namespace

// Known codes give their name, and any other value gives its number in decimal: a status of 12345,
// if no case matches it, yields "STATUS(12345)".
std::string statusName(status_t status) {
    // The returned const char* points at a string literal and is copied into the std::string
    // result.
    if (const char* name = knownStatusName(status)) {
        return name;
    }
    return "STATUS(" + std::to_string(status) + ")";
}

}  // namespace quorlin
