// One epoll loop: descriptors with their handlers, work handed over from
// other threads, and timers. Every role (manager, service host) runs on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quorlin/status.h"
#include "unique_fd.h"

namespace quorlin::ipc {

class EventLoop {
  public:
    using Handler = std::function<void(uint32_t events)>;
    using Clock = std::chrono::steady_clock;

    EventLoop();
    // OK once the loop can run; the failure's status otherwise.
    status_t status() const { return mStatus; }

    // Watches `fd` for `events`; the handler runs on the loop's thread. A
    // descriptor removed while events for it are pending gets none of them.
    status_t add(int fd, uint32_t events, Handler handler);
    status_t modify(int fd, uint32_t events);
    void remove(int fd);

    // Gives back the room the tables of watches grew to while more were
    // watched than now: a burst of connections would otherwise leave them
    // sized for its peak for good. Costs a pass over what is watched, so
    // it is for a loop that is idle.
    void shrinkToFit();
    // Slots the tables of watches hold, used or not.
    size_t capacity() const { return mWatches.bucket_count() + mWatchIds.bucket_count(); }

    // Runs `work` on the loop's thread soon; safe from any thread.
    void post(std::function<void()> work);
    // Runs `work` on the loop's thread once `delay` has passed; a delay
    // past the clock's reach is a timer that never fires.
    void after(std::chrono::milliseconds delay, std::function<void()> work);

    // Waits up to `timeoutMs` (-1: without end, but never past a timer) and
    // runs what is ready: the number of descriptor events handled.
    int runOnce(int timeoutMs);
    // Runs until stop().
    void run();
    // Safe from any thread; idempotent.
    void stop();

  private:
    struct Watch {
        uint64_t id;
        Handler handler;
    };
    int waitTimeout(int timeoutMs) const;
    void runTimers();
    void runPosted();

    status_t mStatus = OK;
    UniqueFd mEpoll;
    UniqueFd mWake;  // an eventfd: posted work and stop
    std::unordered_map<int, Watch> mWatches;
    std::unordered_map<uint64_t, int> mWatchIds;  // id -> fd, for events of removed descriptors
    uint64_t mNextId = 1;
    std::multimap<Clock::time_point, std::function<void()>> mTimers;
    mutable std::mutex mPostedLock;
    std::vector<std::function<void()>> mPosted;
    bool mStopped = false;
};

// The process's one loop, run by a library thread (quorlin-host) started
// at the first call and kept until the process ends: every ServiceHost's
// connection to the manager is on it. LIMIT_EXCEEDED when the thread
// cannot start (a later call tries again), or the loop's own failure.
status_t processEventLoop(EventLoop** loop);

// `now` plus `delay`, or the clock's last instant when that is past it:
// a timer far away waits for ever rather than firing at once.
EventLoop::Clock::time_point deadlineAfter(EventLoop::Clock::time_point now,
                                           std::chrono::milliseconds delay);

// What epoll may wait for a timer `left` away: whole milliseconds rounded
// up, 0 for one already due, and no more than an int holds.
int waitMilliseconds(EventLoop::Clock::duration left);

}  // namespace quorlin::ipc
