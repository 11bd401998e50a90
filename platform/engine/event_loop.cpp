// One epoll loop: descriptors, posted work and timers.
#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "errors.h"
#include "library_threads.h"

namespace quorlin::ipc {

namespace {

// The wake eventfd's id; watch ids start at 1 (mNextId), so a descriptor event is never taken for
// posted work.
constexpr uint64_t kWakeId = 0;
// Events beyond 64 stay ready in epoll and come back on the next runOnce.
constexpr int kEventsPerWait = 64;

}  // namespace

EventLoop::Clock::time_point deadlineAfter(EventLoop::Clock::time_point now,
                                           std::chrono::milliseconds delay) {
    // A zero or negative delay is due at once.
    if (delay <= std::chrono::milliseconds::zero()) {
        return now;
    }
    // Compared in milliseconds, which reach further than the clock's own
    // unit: a delay the clock cannot hold never wraps into the past.
    const auto room =
        std::chrono::floor<std::chrono::milliseconds>(EventLoop::Clock::time_point::max() - now);
    // With 5 ms left before the clock's maximum, a 10 ms delay gives the maximum, never a time
    // that wrapped below now.
    return delay >= room ? EventLoop::Clock::time_point::max() : now + delay;
}

int waitMilliseconds(EventLoop::Clock::duration left) {
    // Rounding up keeps a timer 0.4 ms away from giving 0 and a busy wait; an overdue timer gives
    // a negative count, clamped to 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

status_t processEventLoop(EventLoop** loop) {
    static std::mutex lock;
    static EventLoop* const shared = new EventLoop;  // run until the process ends
    static bool running = false;
    const std::lock_guard guard(lock);
    // A loop whose construction failed starts no thread and gives the same status on every call.
    if (shared->status() != OK) {
        return shared->status();
    }
    // running is set only after the thread started, so a failed start leaves the next call to try
    // again; the mutex keeps two callers from both starting one.
    if (!running) {
        std::thread thread;
        if (const status_t status = startThread(
                "quorlin-host", [] { shared->run(); }, &thread);
            status != OK) {
            return status;
        }
        thread.detach();
        running = true;
    }
    *loop = shared;
    return OK;
}

EventLoop::EventLoop()
    : mEpoll(epoll_create1(EPOLL_CLOEXEC)), mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!mEpoll.valid() || !mWake.valid()) {
        mStatus = lastErrorStatus();
        return;
    }
    // The eventfd stays readable while its counter is non-zero; runPosted reads it back to zero.
    epoll_event event{EPOLLIN, {.u64 = kWakeId}};
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, mWake.get(), &event) != 0) {
        mStatus = lastErrorStatus();
    }
}

status_t EventLoop::add(int fd, uint32_t events, Handler handler) {
    // Ids are never reused: an event still pending for a removed descriptor carries the old id,
    // which mWatchIds no longer maps, even when a later add takes the same descriptor number.
    const uint64_t id = mNextId++;
    epoll_event event{events, {.u64 = id}};
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        return lastErrorStatus();
    }
    // Recorded only after epoll accepted the descriptor.
    mWatches[fd] = Watch{id, std::move(handler)};
    mWatchIds[id] = fd;
    return OK;
}

status_t EventLoop::modify(int fd, uint32_t events) {
    const auto found = mWatches.find(fd);
    if (found == mWatches.end()) {
        return BAD_VALUE;
    }
    // Keeps the watch's id, so events already pending still find their handler.
    epoll_event event{events, {.u64 = found->second.id}};
    return epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, fd, &event) == 0 ? OK : lastErrorStatus();
}

void EventLoop::remove(int fd) {
    const auto found = mWatches.find(fd);
    if (found == mWatches.end()) {
        return;
    }
    // Fails only for a descriptor already closed, which epoll forgot by itself.
    epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    // Dropping the id is what makes runOnce skip events already fetched for this descriptor.
    mWatchIds.erase(found->second.id);
    mWatches.erase(found);
}

void EventLoop::shrinkToFit() {
    // 0: as few buckets as the present watches need.
    mWatches.rehash(0);
    mWatchIds.rehash(0);
}

void EventLoop::post(std::function<void()> work) {
    {
        std::lock_guard guard(mPostedLock);
        mPosted.push_back(std::move(work));
    }
    const uint64_t one = 1;
    // Adds to the eventfd counter and wakes epoll_wait; several posts before the loop reads it
    // come as one wake, and runPosted runs them all.
    [[maybe_unused]] const ssize_t ignored = write(mWake.get(), &one, sizeof(one));
}

void EventLoop::after(std::chrono::milliseconds delay, std::function<void()> work) {
    // A multimap keeps timers with equal deadlines in the order they were added.
    mTimers.emplace(deadlineAfter(Clock::now(), delay), std::move(work));
}

void EventLoop::stop() {
    // Posted, so mStopped is only written on the loop's thread; run returns after the batch in
    // hand.
    post([this] { mStopped = true; });
}

int EventLoop::waitTimeout(int timeoutMs) const {
    if (mTimers.empty()) {
        return timeoutMs;
    }
    const int timerMs = waitMilliseconds(mTimers.begin()->first - Clock::now());
    // With no bound (-1) and a timer 30 ms away this waits 30 ms; with a 10 ms bound, 10.
    return timeoutMs < 0 ? timerMs : std::min(timeoutMs, timerMs);
}

void EventLoop::runTimers() {
    const Clock::time_point now = Clock::now();
    while (!mTimers.empty() && mTimers.begin()->first <= now) {
        // Moved out and erased before it runs, so the work may add timers without disturbing this
        // loop.
        std::function<void()> work = std::move(mTimers.begin()->second);
        mTimers.erase(mTimers.begin());
        work();
    }
}

void EventLoop::runPosted() {
    uint64_t value;
    // Empties the counter, so the eventfd stops reporting readable.
    [[maybe_unused]] const ssize_t ignored = read(mWake.get(), &value, sizeof(value));
    std::vector<std::function<void()>> posted;
    {
        std::lock_guard guard(mPostedLock);
        // Swapped out under the lock and run outside it: work may post more, which runs on the
        // next wake.
        posted.swap(mPosted);
    }
    for (auto& work : posted) {
        work();
    }
}

int EventLoop::runOnce(int timeoutMs) {
    if (mStopped) {
        return 0;
    }
    epoll_event events[kEventsPerWait];
    // On an error such as an interrupted wait the count is -1: no events are handled, timers still
    // run, and 0 is returned.
    const int count = epoll_wait(mEpoll.get(), events, kEventsPerWait, waitTimeout(timeoutMs));
    for (int i = 0; i < count; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kWakeId) {
            runPosted();
            continue;
        }
        const auto fd = mWatchIds.find(id);
        if (fd == mWatchIds.end()) {
            continue;  // removed earlier in this batch
        }
        // A copy: the handler may remove its own watch.
        const Handler handler = mWatches.at(fd->second).handler;
        handler(events[i].events);
    }
    // Timers run after each batch of events, including a wait that ended by its timeout.
    runTimers();
    return std::max(count, 0);
}

void EventLoop::run() {
    while (!mStopped) {
        runOnce(-1);
    }
}

}  // namespace quorlin::ipc
