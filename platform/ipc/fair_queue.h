// Work that waits for a handler, taken in turn by user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <unordered_map>
#include <utility>

namespace quorlin::ipc {

// Each user with work waiting gets the next free handler in its turn, so
// however many calls one user's callers keep waiting, another user's call
// waits for at most one handler to end, not for theirs. Within a user,
// first come first served.
template <typename Work>
class FairQueue {
  public:
    void push(uid_t user, Work work) {
        std::deque<Work>& waiting = mByUser[user];
        if (waiting.empty()) {
            mTurns.push_back(user);
        }
        waiting.push_back(std::move(work));
        ++mSize;
    }

    // The next user's oldest work; the queue must not be empty.
    Work pop() {
        const uid_t user = mTurns.front();
        mTurns.pop_front();
        const auto found = mByUser.find(user);
        Work work = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty()) {
            mByUser.erase(found);
        } else {
            mTurns.push_back(user);
        }
        --mSize;
        return work;
    }

    bool empty() const { return mSize == 0; }
    size_t size() const { return mSize; }
    void clear() {
        mByUser.clear();
        mTurns.clear();
        mSize = 0;
    }

  private:
    std::unordered_map<uid_t, std::deque<Work>> mByUser;
    std::deque<uid_t> mTurns;  // users with work waiting, next first
    size_t mSize = 0;
};

}  // namespace quorlin::ipc
