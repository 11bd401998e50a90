#include "proxy_table.h"

#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "home_names.h"
#include "object_server.h"
#include "remote_binder.h"

namespace quorlin::ipc {

namespace {

// An object by its home's pid and cookie, as its home names it (claimer
// 0) or as another process only claims it is named.
struct HomeKey {
    pid_t pid;
    uint64_t cookie;
    pid_t claimer = 0;
    bool operator==(const HomeKey&) const = default;
};

struct HomeKeyHash {
    size_t operator()(const HomeKey& key) const {
        return std::hash<uint64_t>()(key.cookie) ^ static_cast<size_t>(key.pid) ^
               (static_cast<size_t>(key.claimer) << 32);
    }
};

class ProxyTable {
  public:
    sp<IBinder> find(const HomeKey& key) {
        // Let go of outside the lock: the last hold on a reference runs
        // its destructor, which comes back here.
        sp<IBinder> held;
        {
            const std::lock_guard guard(mLock);
            const auto found = mByHome.find(key);
            if (found == mByHome.end() || !found->second->tryIncStrong(this)) {
                return nullptr;  // none, or one whose last holder is letting go
            }
            held = sp<IBinder>(found->second);
            found->second->decStrong(this);
        }
        if (!static_cast<RemoteBinder*>(held.get())->usable()) {
            return nullptr;  // its connection ended: a new one takes its place
        }
        return held;
    }

    // The reference kept for `key`: `made`, unless another thread kept one
    // meanwhile.
    sp<IBinder> keep(const HomeKey& key, const sp<RemoteBinder>& made) {
        sp<IBinder> held;  // let go of after the lock, as in find()
        const std::lock_guard guard(mLock);
        RemoteBinder*& slot = mByHome[key];
        if (slot != nullptr && slot != made.get() && slot->tryIncStrong(this)) {
            held = sp<IBinder>(slot);
            slot->decStrong(this);
            if (static_cast<RemoteBinder*>(held.get())->usable()) {
                return held;
            }
        }
        slot = made.get();
        made->setHome(key.pid, key.cookie, key.claimer);
        return made;
    }

    void forget(RemoteBinder* reference, const HomeKey& key) {
        const std::lock_guard guard(mLock);
        const auto found = mByHome.find(key);
        if (found != mByHome.end() && found->second == reference) {
            mByHome.erase(found);
        }
    }

  private:
    std::mutex mLock;
    std::unordered_map<HomeKey, RemoteBinder*, HomeKeyHash> mByHome;
};

ProxyTable& table() {
    static ProxyTable* const proxies = new ProxyTable;  // used by threads until exit
    return *proxies;
}

// Whether the name on the other end of `socket` says who is there.
bool nameTrusted(int socket, const HomeName& home, NameWitness witness) {
    return witness == NameWitness::kManager || namedByItsMaker(socket, home);
}

}  // namespace

sp<IBinder> binderForConnection(UniqueFd socket, NameWitness witness) {
    HomeName home;
    bool named = peerHomeName(socket.get(), &home);
    if (named && home.pid == getpid()) {
        // A service this process hosts, looked up by name, is called over
        // a connection of its own, as a client elsewhere calls it.
        if (witness == NameWitness::kManager) {
            auto own = sp<RemoteBinder>::make(std::move(socket));
            own->channel().setHomePid(home.pid);
            return own;
        }
        if (sp<IBinder> local = homeObjectOf(socket.get()); local != nullptr) {
            return local;
        }
        named = false;
    }
    const HomeKey key{home.pid, home.cookie};
    // A reference held already is the object itself, wherever this
    // connection leads: one that names it falsely gains nothing.
    if (named) {
        if (sp<IBinder> held = table().find(key); held != nullptr) {
            return held;
        }
    }
    const bool trusted = named && nameTrusted(socket.get(), home, witness);
    if (named && !trusted) {
        // One that only claims the name is not kept under it: it would take
        // the place of the object's own connections. It is kept under its
        // claimer, the process that made it (a third one that passed a
        // reference on), so that what one process passes on twice is one
        // reference, and its false claims reach none but its own.
        const HomeKey claim{home.pid, home.cookie, connectionMaker(socket.get())};
        if (claim.claimer == 0) {
            return sp<RemoteBinder>::make(std::move(socket));
        }
        if (sp<IBinder> held = table().find(claim); held != nullptr) {
            return held;
        }
        return table().keep(claim, sp<RemoteBinder>::make(std::move(socket)));
    }
    auto made = sp<RemoteBinder>::make(std::move(socket));
    if (!trusted) {
        return made;
    }
    made->channel().setHomePid(home.pid);
    return table().keep(key, made);
}

sp<IBinder> binderForHandedObject(const std::shared_ptr<CallChannel>& channel,
                                  const HandedObject& record) {
    const pid_t home = channel->homePid();
    if (home == getpid()) {
        // Handed out by this process's own service: the object itself,
        // held by that service until the release below is read.
        if (sp<IBinder> local = homeObjectByCookie(record.cookie); local != nullptr) {
            channel->release(record.object, 1);
            return local;
        }
    }
    const HomeKey key{home, record.cookie};
    if (home != 0) {
        if (sp<IBinder> held = table().find(key); held != nullptr) {
            auto* reference = static_cast<RemoteBinder*>(held.get());
            if (reference->isHanded(*channel, record.object)) {
                reference->handedAgain();
            } else {
                channel->release(record.object, 1);
            }
            return held;
        }
    }
    auto made = sp<RemoteBinder>::make(channel, record.object, record.cookie);
    // One made here that is not kept releases its receipt as it goes.
    return home != 0 && home != getpid() ? table().keep(key, made) : sp<IBinder>(made);
}

void forgetReference(RemoteBinder* reference) {
    if (reference->homePid() != 0) {
        table().forget(reference, HomeKey{reference->homePid(), reference->homeCookie(),
                                          reference->claimer()});
    }
}

}  // namespace quorlin::ipc
