// Per-user accounting.
#include "user_accounts.h"

#include <cassert>

namespace quorlin::ipc {

Usage& Usage::operator+=(const Usage& other) {
    connections += other.connections;
    descriptors += other.descriptors;
    queuedBytes += other.queuedBytes;
    names += other.names;
    objects += other.objects;
    return *this;
}

Usage& Usage::operator-=(const Usage& other) {
    // A size_t taken below zero would wrap; the assert checks it only in debug builds.
    assert(connections >= other.connections && descriptors >= other.descriptors &&
           queuedBytes >= other.queuedBytes && names >= other.names && objects >= other.objects);
    connections -= other.connections;
    descriptors -= other.descriptors;
    queuedBytes -= other.queuedBytes;
    names -= other.names;
    objects -= other.objects;
    return *this;
}

UserAccounts::~UserAccounts() {
    // Every peer released its charge on its way out.
    assert(mUsage.empty());
}

bool UserAccounts::allows(uid_t uid, const Usage& more) const {
    // Exempt users are still charged, but every request is allowed.
    if (isExempt(uid)) {
        return true;
    }
    Usage after = usageOf(uid);
    after += more;
    // Each field is held to its own quota: with a connection quota of 4, a user holding 3 may take
    // 1 more but not 2.
    return after.connections <= mQuotas.connections && after.descriptors <= mQuotas.descriptors &&
           after.queuedBytes <= mQuotas.queuedBytes && after.names <= mQuotas.names &&
           after.objects <= mQuotas.objects;
}

void UserAccounts::charge(uid_t uid, const Usage& amount) {
    // operator[] starts a user's first charge from a zero Usage.
    mUsage[uid] += amount;
    mTotal += amount;
}

void UserAccounts::release(uid_t uid, const Usage& amount) {
    const auto found = mUsage.find(uid);
    // Releasing for a user who holds nothing changes neither the table nor the total.
    if (found == mUsage.end()) {
        return;
    }
    found->second -= amount;
    mTotal -= amount;
    const Usage& left = found->second;
    if (left.connections == 0 && left.descriptors == 0 && left.queuedBytes == 0 &&
        left.names == 0 && left.objects == 0) {
        // Users holding nothing are dropped, which keeps the table small and lets the destructor
        // find it empty.
        mUsage.erase(found);
    }
}

Usage UserAccounts::usageOf(uid_t uid) const {
    const auto found = mUsage.find(uid);
    return found == mUsage.end() ? Usage{} : found->second;
}

void Charge::update(size_t descriptors, size_t queuedBytes) {
    // Only descriptors and queued bytes are replaced: holding 3 and 100 and updating to 1 and 40
    // releases 3 and 100, then charges 1 and 40, leaving connections, names and objects as they
    // were.
    Usage change = mHeld;
    change.connections = 0;
    change.names = 0;
    change.objects = 0;
    mAccounts->release(mUid, change);
    mHeld.descriptors = descriptors;
    mHeld.queuedBytes = queuedBytes;
    mAccounts->charge(mUid, Usage{.descriptors = descriptors, .queuedBytes = queuedBytes});
}

void Charge::add(const Usage& amount) {
    // Kept in mHeld as well, so the destructor releases it with the rest.
    mHeld += amount;
    mAccounts->charge(mUid, amount);
}

void Charge::remove(const Usage& amount) {
    mHeld -= amount;
    mAccounts->release(mUid, amount);
}

}  // namespace quorlin::ipc
