// UniqueFd: sole ownership of a file descriptor.
#pragma once

#include <utility>

namespace quorlin {

// Holds one descriptor, or -1, and closes it when destroyed or replaced.
// Move-only: a moved-from UniqueFd holds -1, and a move closes whatever the
// target held before.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : mFd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    // Gives up ownership without closing.
    int release() { return std::exchange(mFd, -1); }
    // Closes what is held, unless it is `fd` itself, and holds `fd`.
    void reset(int fd = -1);

  private:
    int mFd = -1;
};

}  // namespace quorlin
