// What each user's peers make a process hold, against that user's quotas:
// one user's use never counts against another's or the process's own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <unordered_map>

namespace quorlin::ipc {

struct Usage {
    size_t connections = 0;
    size_t descriptors = 0;  // passed to the user's peers and not yet read by them
    size_t queuedBytes = 0;  // written for the user's peers and not yet taken by their sockets
    size_t names = 0;
    size_t objects = 0;  // handed to the user's peers by number and still held

    Usage& operator+=(const Usage& other);
    Usage& operator-=(const Usage& other);
};

using Quotas = Usage;

class UserAccounts {
  public:
    // Users in `exempt` (root, the process's own user) are counted but
    // never held to the quotas.
    explicit UserAccounts(Quotas quotas) : mQuotas(quotas) {}
    ~UserAccounts();

    void exempt(uid_t uid) { mExempt[uid] = true; }
    bool isExempt(uid_t uid) const { return mExempt.count(uid) != 0; }
    const Quotas& quotas() const { return mQuotas; }

    // Whether `uid` may take `more` on top of what it holds.
    bool allows(uid_t uid, const Usage& more) const;
    void charge(uid_t uid, const Usage& amount);
    void release(uid_t uid, const Usage& amount);
    Usage usageOf(uid_t uid) const;
    // What every user holds together.
    const Usage& total() const { return mTotal; }

  private:
    Quotas mQuotas;
    std::unordered_map<uid_t, Usage> mUsage;
    std::unordered_map<uid_t, bool> mExempt;
    Usage mTotal;
};

// One peer's share of its user's account, kept in step as it changes and
// released whole when the peer goes.
class Charge {
  public:
    Charge(UserAccounts* accounts, uid_t uid) : mAccounts(accounts), mUid(uid) {}
    ~Charge() { mAccounts->release(mUid, mHeld); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    uid_t uid() const { return mUid; }
    const Usage& held() const { return mHeld; }
    // Sets the peer's holding of descriptors and queued bytes.
    void update(size_t descriptors, size_t queuedBytes);
    void add(const Usage& amount);
    void remove(const Usage& amount);

  private:
    UserAccounts* mAccounts;
    uid_t mUid;
    Usage mHeld;
};

}  // namespace quorlin::ipc
