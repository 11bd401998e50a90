// Death notices. The process's pool waits on duplicates of linked
// references' sockets for the hang-up alone, never for input, so that it
// never takes a reply meant for a caller, and tells the recipients on one
// of its threads.
#include "death_notices.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "library_threads.h"
#include "object_server.h"
#include "unique_fd.h"

namespace quorlin::ipc {

namespace {

bool hungUp(int socket) {
    pollfd ready{socket, POLLRDHUP, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class DeathWatch {
  public:
    status_t link(IBinder* binder, int socket, const sp<DeathRecipient>& recipient) {
        const std::lock_guard guard(mLock);
        auto found = mWatches.find(binder);
        if (found == mWatches.end()) {
            if (socket < 0 || hungUp(socket)) {
                return DEAD_OBJECT;
            }
            Watch watch;
            watch.serial = ++mLastSerial;
            watch.fd.reset(fcntl(socket, F_DUPFD_CLOEXEC, 0));
            if (!watch.fd.valid() ||
                processObjectServer().watchHangUp(
                    watch.fd.get(), [this, binder, serial = watch.serial] { tell(binder, serial); },
                    &watch.id) != OK) {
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
            stopWatching(found->second);
            mWatches.erase(found);
        }
    }

  private:
    struct Watch {
        UniqueFd fd;
        uint64_t id = 0;      // the pool's
        uint64_t serial = 0;  // this watch's among all `binder` ever had
        bool dead = false;
        std::vector<sp<DeathRecipient>> recipients;
    };

    // With mLock held. The watch's socket may share its file with a
    // connection still open, so it leaves the pool's epoll set by name.
    static void stopWatching(Watch& watch) {
        if (watch.fd.valid()) {
            processObjectServer().unwatch(watch.fd.get(), watch.id);
            watch.fd.reset();
        }
    }

    // Takes the recipients of `binder`'s watch `serial` under the lock,
    // then tells them without it, so that a recipient may link, unlink or
    // drop the reference. The binder is told about only while someone
    // still holds it; one forgotten meanwhile (its watch gone, or another
    // binder's at the same address) is not looked at.
    void tell(IBinder* binder, uint64_t serial) {
        sp<IBinder> who;
        std::vector<sp<DeathRecipient>> recipients;
        {
            const std::lock_guard guard(mLock);
            const auto found = mWatches.find(binder);
            if (found == mWatches.end() || found->second.serial != serial || found->second.dead) {
                return;
            }
            Watch& watch = found->second;
            watch.dead = true;
            stopWatching(watch);
            recipients.swap(watch.recipients);
            if (binder->tryIncStrong(this)) {
                who = sp<IBinder>(binder);
                binder->decStrong(this);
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
    std::map<IBinder*, Watch> mWatches;
    uint64_t mLastSerial = 0;
};

DeathWatch& deathWatch() {
    static DeathWatch* const watch = new DeathWatch;  // told by the pool until exit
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
