// The death-notice thread. It waits on duplicates of linked references'
// sockets for the hang-up alone, never for input, so that it never takes a
// reply meant for a caller.
#include "death_notices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "library_threads.h"
#include "unique_fd.h"

namespace quorlin::ipc {

namespace {

constexpr uint32_t kHangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

bool hungUp(int socket) {
    pollfd ready{socket, POLLRDHUP, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class DeathWatch {
  public:
    status_t link(IBinder* binder, int socket, const sp<DeathRecipient>& recipient) {
        const std::lock_guard guard(mLock);
        if (!startWatching()) {
            return LIMIT_EXCEEDED;
        }
        auto found = mWatches.find(binder);
        if (found == mWatches.end()) {
            if (socket < 0 || hungUp(socket)) {
                return DEAD_OBJECT;
            }
            Watch watch;
            watch.fd.reset(fcntl(socket, F_DUPFD_CLOEXEC, 0));
            watch.id = ++mLastId;
            epoll_event event{kHangUp, {.u64 = watch.id}};
            if (!watch.fd.valid() ||
                epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, watch.fd.get(), &event) != 0) {
                return LIMIT_EXCEEDED;
            }
            found = mWatches.emplace(binder, std::move(watch)).first;
        }
        if (found->second.dead) {
            return DEAD_OBJECT;
        }
        found->second.recipients.push_back(recipient);
        return OK;
    }

    status_t unlink(IBinder* binder, const sp<DeathRecipient>& recipient) {
        const std::lock_guard guard(mLock);
        const auto found = mWatches.find(binder);
        if (found == mWatches.end()) {
            return NAME_NOT_FOUND;
        }
        auto& recipients = found->second.recipients;
        const auto linked = std::find(recipients.begin(), recipients.end(), recipient);
        if (linked == recipients.end()) {
            return NAME_NOT_FOUND;
        }
        recipients.erase(linked);
        return OK;
    }

    void forget(IBinder* binder) {
        std::vector<sp<DeathRecipient>> dropped;  // released outside the lock
        const std::lock_guard guard(mLock);
        const auto found = mWatches.find(binder);
        if (found != mWatches.end()) {
            dropped.swap(found->second.recipients);
            mWatches.erase(found);  // closing the duplicate leaves the epoll set
        }
    }

  private:
    struct Watch {
        UniqueFd fd;
        uint64_t id = 0;
        bool dead = false;
        std::vector<sp<DeathRecipient>> recipients;
    };

    bool startWatching() {
        if (mStarted) {
            return true;
        }
        mEpoll.reset(epoll_create1(EPOLL_CLOEXEC));
        std::thread thread;
        // Without the thread the link fails; the next link tries again.
        if (!mEpoll.valid() || startThread(
                                   "quorlin-deaths", [this] { run(); }, &thread) != OK) {
            mEpoll.reset();
            return false;
        }
        mStarted = true;
        thread.detach();  // lives as long as the process
        return true;
    }

    void run() {
        for (;;) {
            epoll_event event{};
            if (epoll_wait(mEpoll.get(), &event, 1, -1) == 1) {
                tell(event.data.u64);
            }
        }
    }

    // Takes the recipients of the watch `id` under the lock, then tells
    // them without it, so that a recipient may link, unlink or drop the
    // reference. The binder is told about only while someone still holds it.
    void tell(uint64_t id) {
        sp<IBinder> who;
        std::vector<sp<DeathRecipient>> recipients;
        {
            const std::lock_guard guard(mLock);
            for (auto& [binder, watch] : mWatches) {
                if (watch.id != id || watch.dead) {
                    continue;
                }
                watch.dead = true;
                epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, watch.fd.get(), nullptr);
                watch.fd.reset();
                recipients.swap(watch.recipients);
                if (binder->tryIncStrong(this)) {
                    who = sp<IBinder>(binder);
                    binder->decStrong(this);
                }
                break;
            }
        }
        if (who == nullptr) {
            return;
        }
        // A recipient that throws is logged; the others are still told.
        for (const sp<DeathRecipient>& recipient : recipients) {
            runCaught("a death recipient", [&] { recipient->binderDied(who); });
        }
    }

    std::mutex mLock;
    bool mStarted = false;
    UniqueFd mEpoll;
    uint64_t mLastId = 0;
    std::map<IBinder*, Watch> mWatches;
};

DeathWatch& deathWatch() {
    static DeathWatch* const watch = new DeathWatch;  // its thread runs until exit
    return *watch;
}

}  // namespace

status_t linkDeath(IBinder* binder, int socket, const sp<DeathRecipient>& recipient) {
    return deathWatch().link(binder, socket, recipient);
}

status_t unlinkDeath(IBinder* binder, const sp<DeathRecipient>& recipient) {
    return deathWatch().unlink(binder, recipient);
}

void forgetDeaths(IBinder* binder) {
    deathWatch().forget(binder);
}

}  // namespace quorlin::ipc
