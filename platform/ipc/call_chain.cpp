// Which thread waits in which chain, and the wake-ups that reach it.
#include "call_chain.h"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorlin::ipc {

namespace {

thread_local uint64_t tChain = 0;

// The threads waiting in each chain. A chain is one line of calls, so at
// most one thread of a process waits in it at a time: the innermost wait.
class ChainRegistry {
  public:
    ThreadWaker* enter(uint64_t chain, ThreadWaker* waker) {
        const std::lock_guard guard(mLock);
        ThreadWaker*& slot = mWaiting[chain];
        ThreadWaker* outer = slot;
        slot = waker;
        return outer;
    }
    void leave(uint64_t chain, ThreadWaker* outer) {
        const std::lock_guard guard(mLock);
        if (outer != nullptr) {
            mWaiting[chain] = outer;
        } else {
            mWaiting.erase(chain);
        }
    }
    bool hand(uint64_t chain, std::function<void()>& work) {
        const std::lock_guard guard(mLock);
        const auto found = mWaiting.find(chain);
        if (found == mWaiting.end()) {
            return false;
        }
        // Handed under the registry's lock, so the waiter cannot leave
        // between being found and being handed the call.
        found->second->hand(std::move(work));
        return true;
    }

  private:
    std::mutex mLock;
    std::unordered_map<uint64_t, ThreadWaker*> mWaiting;
};

ChainRegistry& registry() {
    static ChainRegistry* const chains = new ChainRegistry;  // used by threads until exit
    return *chains;
}

// A 64-bit mix (splitmix64's finalizer): consecutive counters give ids that
// share nothing visible.
uint64_t mix(uint64_t value) {
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

uint64_t randomSeed() {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof(seed), 0) != sizeof(seed)) {
        seed = static_cast<uint64_t>(getpid()) << 32 ^ reinterpret_cast<uintptr_t>(&seed);
    }
    return seed;
}

}  // namespace

uint64_t currentChain() {
    return tChain;
}

uint64_t newChainId() {
    static const uint64_t seed = randomSeed();
    static std::atomic<uint64_t> counter{0};
    uint64_t id;
    do {
        id = mix(seed + counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL);
    } while (id == 0);
    return id;
}

ChainScope::ChainScope(uint64_t chain) : mOuter(tChain) {
    tChain = chain;
}

ChainScope::~ChainScope() {
    tChain = mOuter;
}

namespace {

// Wakers of threads that ended, for the next threads. A waker is never
// freed: a reader may wake a waiter just after letting go of the lock that
// told it whom to wake, and by then that waiter's thread may have ended. The
// write then costs the waker's next thread a spare look, and never lands
// on a descriptor that was closed and reused.
class IdleWakers {
  public:
    ThreadWaker* take() {
        const std::lock_guard guard(mLock);
        if (mIdle.empty()) {
            return nullptr;
        }
        ThreadWaker* waker = mIdle.back();
        mIdle.pop_back();
        return waker;
    }
    void give(ThreadWaker* waker) {
        const std::lock_guard guard(mLock);
        mIdle.push_back(waker);
    }

  private:
    std::mutex mLock;
    std::vector<ThreadWaker*> mIdle;
};

IdleWakers& idleWakers() {
    static IdleWakers* const wakers = new IdleWakers;  // used by threads until exit
    return *wakers;
}

// The calling thread's waker, given back as the thread ends.
struct ThreadsWaker {
    ThreadWaker* waker = nullptr;
    ~ThreadsWaker() {
        if (waker != nullptr) {
            idleWakers().give(std::exchange(waker, nullptr));
        }
    }
};

}  // namespace

ThreadWaker* ThreadWaker::current() {
    // Taken once per thread and held until it ends: the registry may still
    // point at it only while the thread waits, which ends before it does.
    thread_local ThreadsWaker own;
    if (own.waker == nullptr) {
        own.waker = idleWakers().take();
    }
    if (own.waker == nullptr) {
        UniqueFd event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!event.valid()) {
            return nullptr;
        }
        own.waker = new ThreadWaker(std::move(event));
    }
    return own.waker;
}

void ThreadWaker::wake() {
    mWoken.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(mEvent.get(), &one, sizeof(one));
}

void ThreadWaker::clearWake() {
    // A wake-up whose write has not landed yet is left set: a spare look
    // later, never a lost one.
    if (mWoken.exchange(false, std::memory_order_acq_rel)) {
        uint64_t count;
        [[maybe_unused]] const ssize_t ignored = read(mEvent.get(), &count, sizeof(count));
    }
}

void ThreadWaker::hand(std::function<void()> work) {
    {
        const std::lock_guard guard(mLock);
        mHanded.push_back(std::move(work));
    }
    wake();
}

void ThreadWaker::runHanded() {
    mWoken.store(false, std::memory_order_release);
    uint64_t count;
    [[maybe_unused]] const ssize_t ignored = read(mEvent.get(), &count, sizeof(count));
    runWaiting();
}

bool ThreadWaker::hasHanded() {
    const std::lock_guard guard(mLock);
    return !mHanded.empty();
}

void ThreadWaker::runWaiting() {
    for (;;) {
        std::function<void()> work;
        {
            const std::lock_guard guard(mLock);
            if (mHanded.empty()) {
                return;
            }
            work = std::move(mHanded.front());
            mHanded.pop_front();
        }
        work();
    }
}

ChainWait::ChainWait(uint64_t chain, ThreadWaker* waker) : mChain(chain), mWaker(waker) {
    if (chain != 0 && waker != nullptr) {
        mOuter = registry().enter(chain, waker);
        mRegistered = true;
    }
}

ChainWait::~ChainWait() {
    if (mRegistered) {
        registry().leave(mChain, mOuter);
        // Without reading the wake-up: a call clears one it was given
        // (clearWake), and one for a call handed over just now costs the
        // next wait a look at most.
        mWaker->runWaiting();
    }
}

bool handToChain(uint64_t chain, std::function<void()>& work) {
    return chain != 0 && registry().hand(chain, work);
}

}  // namespace quorlin::ipc
