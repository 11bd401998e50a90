// UniqueFd's closing, kept out of the public header so that it does not
// bring <unistd.h> to every file that includes a parcel.
#include "quorlin/unique_fd.h"

#include <unistd.h>

namespace quorlin {

void UniqueFd::reset(int fd) {
    if (mFd >= 0 && mFd != fd) {
        ::close(mFd);
    }
    mFd = fd;
}

}  // namespace quorlin
