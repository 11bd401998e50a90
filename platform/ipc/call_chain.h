// Chains of nested calls. Every two-way call carries the id of the chain it
// belongs to: a handler's own calls carry the chain of the call it serves.
// A thread that waits for a reply serves, on the spot, any incoming call of
// its own chain that reaches its process meanwhile, so a callback that calls
// back, at any depth, needs no other thread and cannot starve a pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "unique_fd.h"

namespace quorlin::ipc {

// The chain the calling thread's calls belong to: that of the call it
// serves, or of the call it waits on; 0 on a thread in no chain.
uint64_t currentChain();

// A new chain id: random, so that a process cannot guess a chain it is not
// part of and steal the thread that waits in it.
uint64_t newChainId();

// Sets the calling thread's chain for a scope: the chain of the call a
// handler serves, or the chain of a call the thread starts.
class ChainScope {
  public:
    explicit ChainScope(uint64_t chain);
    ~ChainScope();
    ChainScope(const ChainScope&) = delete;
    ChainScope& operator=(const ChainScope&) = delete;

  private:
    uint64_t mOuter;
};

// What wakes a waiting thread: a reply another thread read for it, or a
// call of its chain handed to it. One per thread, taken at its first wait
// and passed on to a later thread once it ends, never freed.
class ThreadWaker {
  public:
    // The calling thread's waker; null when no eventfd could be made.
    static ThreadWaker* current();

    // Readable while something is there to look at.
    int fd() const { return mEvent.get(); }
    void wake();
    // Clears a wake-up given since the last was cleared, if any: one left
    // set would cost this thread's next wait a look, and, should it lead
    // the reading of its connection then, the wake-up of another thread.
    void clearWake();
    // Clears the wake-up, then runs every call handed over, in order.
    void runHanded();
    // Runs every call handed over, in order, leaving the wake-up as it is.
    void runWaiting();
    // Whether calls were handed over and not yet run.
    bool hasHanded();
    void hand(std::function<void()> work);

  private:
    explicit ThreadWaker(UniqueFd event) : mEvent(std::move(event)) {}

    UniqueFd mEvent;
    std::atomic<bool> mWoken{false};  // set before the event is written
    std::mutex mLock;
    std::deque<std::function<void()>> mHanded;
};

// While it lives, the calling thread waits on a call of `chain`: calls of
// that chain that reach the process are handed to it (handToChain). Waits
// nest: the innermost takes them, and the outer takes them again once it
// ends. A call handed over just as the wait ends is run as it ends.
class ChainWait {
  public:
    ChainWait(uint64_t chain, ThreadWaker* waker);
    ~ChainWait();
    ChainWait(const ChainWait&) = delete;
    ChainWait& operator=(const ChainWait&) = delete;

  private:
    uint64_t mChain;
    ThreadWaker* mWaker;
    ThreadWaker* mOuter = nullptr;
    bool mRegistered = false;
};

// Hands `work` to the thread waiting in `chain`: false when none waits,
// and the caller runs it some other way.
bool handToChain(uint64_t chain, std::function<void()>& work);

}  // namespace quorlin::ipc
