// The one mapping from a system call's errno to a status.
#include "errors.h"

#include <cerrno>

namespace quorlin::ipc {

// Zero maps to OK, so passing errno from a call that did not fail gives no error status.
status_t statusFromErrno(int error) {
    switch (error) {
        case 0:
            return OK;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        // EINPROGRESS joins them, so a non-blocking call still under way reads as one that would
        // wait.
        case EINPROGRESS:
            return WOULD_BLOCK;
        case EPIPE:
        case ECONNRESET:
        case ECONNREFUSED:
        case ECONNABORTED:
        case ENOTCONN:
        case ESHUTDOWN:
        case ENOENT:
        case ENOTDIR:
            return DEAD_OBJECT;
        case EACCES:
        case EPERM:
            return PERMISSION_DENIED;
        case EMFILE:
        case ENFILE:
        case ETOOMANYREFS:
        case ENOBUFS:
            return LIMIT_EXCEEDED;
        case ENOMEM:
            return NO_MEMORY;
        case ETIMEDOUT:
            return TIMED_OUT;
        case EINVAL:
        case EBADF:
        case ENOTSOCK:
        case ENAMETOOLONG:
            return BAD_VALUE;
        default:
            return UNKNOWN_ERROR;
    }
}

// Reads errno at once, so it must come before any other call that could overwrite it.
status_t lastErrorStatus() {
    return statusFromErrno(errno);
}

}  // namespace quorlin::ipc
