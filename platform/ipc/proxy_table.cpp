#include "proxy_table.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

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
};

struct ObjectKey {
    pid_t pid;
    uint64_t cookie;
    bool operator==(const ObjectKey&) const = default;
};

struct ObjectKeyHash {
    size_t operator()(const ObjectKey& key) const {
        return std::hash<uint64_t>()(key.cookie) ^ static_cast<size_t>(key.pid);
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
            RemoteBinder* const* slot = slotOf(key);
            if (slot == nullptr || !(*slot)->tryIncStrong(this)) {
                return nullptr;  // none, or one whose last holder is letting go
            }
            held = sp<IBinder>(*slot);
            (*slot)->decStrong(this);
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
        RemoteBinder*& slot = slotFor(key);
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

    // The references kept for the object of `key` under the names that
    // processes only claim.
    std::vector<sp<IBinder>> claimsOf(const HomeKey& key) {
        std::vector<sp<IBinder>> claims;
        const std::lock_guard guard(mLock);
        const auto found = mByObject.find(ObjectKey{key.pid, key.cookie});
        if (found == mByObject.end()) {
            return claims;
        }
        for (const auto& [claimer, reference] : found->second.claimed) {
            if (reference->tryIncStrong(this)) {
                claims.emplace_back(reference);
                reference->decStrong(this);
            }
        }
        return claims;
    }

    // The reference over `channel`, kept under `claim`, is the object's
    // own from now on, unless a usable one is kept for the object already.
    void trust(const HomeKey& claim, const CallChannel& channel) {
        sp<IBinder> moved;  // let go of after the lock, as in find()
        sp<IBinder> held;
        const std::lock_guard guard(mLock);
        const auto found = mByObject.find(ObjectKey{claim.pid, claim.cookie});
        if (found == mByObject.end()) {
            return;
        }
        Entry& entry = found->second;
        const auto claimed =
            std::find_if(entry.claimed.begin(), entry.claimed.end(), [&](const auto& each) {
                return each.first == claim.claimer && &each.second->channel() == &channel;
            });
        if (claimed == entry.claimed.end() || !claimed->second->tryIncStrong(this)) {
            return;  // not kept there, or being let go of
        }
        moved = sp<IBinder>(claimed->second);
        claimed->second->decStrong(this);
        if (entry.trusted != nullptr && entry.trusted->tryIncStrong(this)) {
            held = sp<IBinder>(entry.trusted);
            entry.trusted->decStrong(this);
            if (static_cast<RemoteBinder*>(held.get())->usable()) {
                return;  // two references now; each caller keeps the one it has
            }
        }
        entry.trusted = claimed->second;
        entry.trusted->setHome(claim.pid, claim.cookie, 0);
        entry.claimed.erase(claimed);
    }

    void forget(RemoteBinder* reference, const HomeKey& key) {
        const std::lock_guard guard(mLock);
        const auto found = mByObject.find(ObjectKey{key.pid, key.cookie});
        if (found == mByObject.end()) {
            return;
        }
        Entry& entry = found->second;
        if (key.claimer == 0 && entry.trusted == reference) {
            entry.trusted = nullptr;
        }
        std::erase_if(entry.claimed, [&](const auto& each) {
            return each.first == key.claimer && each.second == reference;
        });
        if (entry.trusted == nullptr && entry.claimed.empty()) {
            mByObject.erase(found);
        }
    }

  private:
    // The references to one object: the one kept under its home's own name,
    // and those kept under the name as each claimer claims it.
    struct Entry {
        RemoteBinder* trusted = nullptr;
        std::vector<std::pair<pid_t, RemoteBinder*>> claimed;
    };

    // With mLock held: the reference kept for `key`, or null.
    RemoteBinder* const* slotOf(const HomeKey& key) const {
        const auto found = mByObject.find(ObjectKey{key.pid, key.cookie});
        if (found == mByObject.end()) {
            return nullptr;
        }
        const Entry& entry = found->second;
        if (key.claimer == 0) {
            return entry.trusted != nullptr ? &entry.trusted : nullptr;
        }
        for (const auto& [claimer, reference] : entry.claimed) {
            if (claimer == key.claimer) {
                return &reference;
            }
        }
        return nullptr;
    }

    // With mLock held: the place of `key`'s reference, made empty when new.
    RemoteBinder*& slotFor(const HomeKey& key) {
        Entry& entry = mByObject[ObjectKey{key.pid, key.cookie}];
        if (key.claimer == 0) {
            return entry.trusted;
        }
        for (auto& [claimer, reference] : entry.claimed) {
            if (claimer == key.claimer) {
                return reference;
            }
        }
        return entry.claimed.emplace_back(key.claimer, nullptr).second;
    }

    std::mutex mLock;
    std::unordered_map<ObjectKey, Entry, ObjectKeyHash> mByObject;
};

ProxyTable& table() {
    static ProxyTable* const proxies = new ProxyTable;  // used by threads until exit
    return *proxies;
}

// Whether the name on the other end of `socket` says who is there.
bool nameTrusted(int socket, const HomeName& home, NameWitness witness) {
    return witness == NameWitness::kManager || namedByItsMaker(socket, home);
}

// The reference held for the object `key` names (claimer 0): one kept
// under its home's name, or one kept under a claim whose home has
// introduced itself meanwhile. Each claim's connection is read for that
// without waiting, and only when no other thread reads it.
//
// What remains: a claim whose introduction has not arrived yet when this
// looks (its home had not yet taken the attached end) is not known for
// the object, and the reference made for this receipt is kept as the
// object's own. The claim, proven later, stays apart: the process then
// holds two references to the object, each usable, until one goes.
sp<IBinder> heldOrIntroduced(const HomeKey& key) {
    if (sp<IBinder> held = table().find(key); held != nullptr) {
        return held;
    }
    bool proven = false;
    for (const sp<IBinder>& claim : table().claimsOf(key)) {
        proven = static_cast<RemoteBinder*>(claim.get())->channel().readIntroduction() || proven;
    }
    return proven ? table().find(key) : nullptr;
}

}  // namespace

sp<IBinder> binderForConnection(UniqueFd socket, NameWitness witness) {
    HomeName home;
    const bool hasName = peerHomeName(socket.get(), &home);
    bool named = hasName;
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
        if (sp<IBinder> held = heldOrIntroduced(key); held != nullptr) {
            return held;
        }
    }
    const bool trusted = named && nameTrusted(socket.get(), home, witness);
    if (named && !trusted) {
        // One that only claims the name is not kept under it: it would take
        // the place of the object's own connections. It is kept under its
        // claimer, the process that made it (a third one that passed a
        // reference on), so that what one process passes on twice is one
        // reference, and its false claims reach none but its own; until
        // the object's home introduces itself on it, which proves the name.
        const HomeKey claim{home.pid, home.cookie, connectionMaker(socket.get())};
        if (claim.claimer != 0) {
            if (sp<IBinder> held = table().find(claim); held != nullptr) {
                return held;
            }
        }
        auto made = sp<RemoteBinder>::make(std::move(socket));
        made->channel().expectIntroduction(home, claim.claimer, true);
        if (claim.claimer == 0) {
            made->channel().readIntroduction();
            return made;
        }
        const sp<IBinder> kept = table().keep(claim, made);
        if (kept.get() == made.get() && made->channel().readIntroduction()) {
            if (sp<IBinder> held = table().find(key); held != nullptr) {
                return held;  // this one, or one kept for the object meanwhile
            }
        }
        return kept;
    }
    auto made = sp<RemoteBinder>::make(std::move(socket));
    if (hasName) {
        // Its home may introduce itself here too (it was passed on by
        // that very process): taken once, and not needed.
        made->channel().expectIntroduction(home, 0, false);
    }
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
        if (sp<IBinder> held = heldOrIntroduced(key); held != nullptr) {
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

void referenceIntroduced(const CallChannel& channel, const HomeName& home, pid_t claimer) {
    if (claimer != 0) {
        table().trust(HomeKey{home.pid, home.cookie, claimer}, channel);
    }
}

void forgetReference(RemoteBinder* reference) {
    if (reference->homePid() != 0) {
        table().forget(reference, HomeKey{reference->homePid(), reference->homeCookie(),
                                          reference->claimer()});
    }
}

}  // namespace quorlin::ipc
