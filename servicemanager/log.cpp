// The manager's log.
#include "log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "quorlin/parcel.h"
#include "quorlin/text_output.h"

namespace quorlin::manager {

namespace {

constexpr char kPrefix[] = "quorlin-servicemanager: ";
constexpr std::chrono::milliseconds kClosingWait{500};

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

std::string loggedName(const String16& name) {
    std::string text = "\"";
    const size_t shown = std::min(name.size(), kMaxLoggedNameUnits);
    appendEscaped(text, name.view().substr(0, shown));
    text += "\"";
    if (shown < name.size()) {
        text += "... (" + std::to_string(name.size() - shown) + " more)";
    }
    return text;
}

Log::Log(int fd) : mQueue(std::make_shared<Queue>()) {
    mQueue->fd = fd;
    if (fd >= 0) {
        mWriter = std::thread([queue = mQueue] { writeLoop(queue); });
    }
}

Log::~Log() {
    if (!mWriter.joinable()) {
        return;
    }
    std::unique_lock guard(mQueue->lock);
    mQueue->closing = true;
    mQueue->wake.notify_all();
    // A reader that stopped reading must not keep the manager from ending.
    const bool drained =
        mQueue->wake.wait_for(guard, kClosingWait, [this] { return mQueue->pending.empty(); });
    guard.unlock();
    if (drained) {
        mWriter.join();
    } else {
        mWriter.detach();
    }
}

void Log::line(const std::string& text) {
    enqueue(kPrefix + text + "\n");
}

void Log::lineFor(uid_t uid, bool exempt, const std::string& text) {
    if (!exempt) {
        std::lock_guard guard(mBudgetLock);
        const auto now = std::chrono::steady_clock::now();
        Budget& budget = mBudgets[uid];
        if (now - budget.start >= kLogInterval) {
            if (budget.suppressed > 0) {
                line("suppressed " + std::to_string(budget.suppressed) + " lines about uid " +
                     std::to_string(uid));
            }
            budget = Budget{now, 0, 0};
        }
        if (budget.used >= kLogLinesPerUser) {
            ++budget.suppressed;
            return;
        }
        ++budget.used;
        if (mBudgets.size() > 4096) {
            mBudgets.clear();  // forget quiet users rather than grow without end
        }
    }
    line(text);
}

void Log::enqueue(std::string text) {
    if (!mWriter.joinable()) {
        aerr.writeText(text.data(), text.size());
        return;
    }
    Queue& queue = *mQueue;
    std::lock_guard guard(queue.lock);
    // A reader that keeps up gets the line at once, so that it is out before
    // the answer to the request that caused it; only a stalled one is left
    // to the writing thread. A line is far smaller than the pipe buffer's
    // free page that POLLOUT promises, so this write does not block.
    pollfd ready{queue.fd, POLLOUT, 0};
    if (queue.pending.empty() && queue.dropped == 0 && poll(&ready, 1, 0) == 1 &&
        (ready.revents & POLLOUT) != 0) {
        if (!writeAll(queue.fd, text)) {
            ++queue.dropped;
        }
        return;
    }
    if (queue.pendingBytes + text.size() > kMaxPendingLogBytes) {
        ++queue.dropped;
        return;
    }
    if (queue.dropped > 0) {
        text = std::string(kPrefix) + "dropped " + std::to_string(queue.dropped) +
               " log lines: stderr was not being read\n" + text;
        queue.dropped = 0;
    }
    queue.pendingBytes += text.size();
    queue.pending.push_back(std::move(text));
    queue.wake.notify_all();
}

void Log::writeLoop(const std::shared_ptr<Queue>& shared) {
    Queue& queue = *shared;
    std::unique_lock guard(queue.lock);
    for (;;) {
        queue.wake.wait(guard, [&queue] { return !queue.pending.empty() || queue.closing; });
        if (queue.pending.empty()) {
            return;
        }
        const std::string text = queue.pending.front();
        guard.unlock();
        const bool written = writeAll(queue.fd, text);
        guard.lock();
        queue.pending.pop_front();
        queue.pendingBytes -= text.size();
        if (!written) {
            ++queue.dropped;
        }
        queue.wake.notify_all();
    }
}

}  // namespace quorlin::manager
