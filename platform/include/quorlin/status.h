// Named status values: the only way the platform reports a failure.
#pragma once

#include <cstdint>
#include <string>

namespace quorlin {

// A signed 32-bit result; 0 is success. Services may return any value, so a
// status that travels over the wire is kept as it is, named or not.
using status_t = int32_t;

enum : status_t {
    OK = 0,
    UNKNOWN_ERROR = -1,
    NO_MEMORY = -2,
    INVALID_OPERATION = -3,
    BAD_VALUE = -4,
    BAD_TYPE = -5,
    NAME_NOT_FOUND = -6,
    PERMISSION_DENIED = -7,
    ALREADY_EXISTS = -8,
    DEAD_OBJECT = -9,
    FAILED_TRANSACTION = -10,
    NOT_ENOUGH_DATA = -11,
    UNKNOWN_TRANSACTION = -12,
    WOULD_BLOCK = -13,
    TIMED_OUT = -14,
    BAD_MESSAGE = -15,
    PARCEL_TOO_LARGE = -16,
    LIMIT_EXCEEDED = -17,
};

// "DEAD_OBJECT" for a named status; "STATUS(n)" for any other value.
std::string statusName(status_t status);

}  // namespace quorlin
