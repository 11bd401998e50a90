// Names and their owners.
#include "registry.h"

#include <algorithm>
#include <cassert>

#include "ipc_limits.h"
#include "protocol.h"

namespace quorlin::manager {

namespace {

// What a name takes in a list reply: kind, length, units, padding.
size_t encodedSize(const String16& name) {
    return 8 + ((name.size() * 2 + 3) & ~size_t{3});
}

}  // namespace

Registry::~Registry() {
    assert(mOwners.empty() && mNamesByOwner.empty());
}

status_t Registry::add(const String16& name, PeerId owner, uint64_t homeCookie) {
    if (!ipc::isValidServiceName(name.view())) {
        return BAD_VALUE;
    }
    if (mOwners.count(name) != 0) {
        return ALREADY_EXISTS;
    }
    std::vector<String16>& owned = mNamesByOwner[owner];
    if (owned.size() >= ipc::kMaxNamesPerConnection) {
        return LIMIT_EXCEEDED;
    }
    owned.push_back(name);
    mOwners.emplace(name, Holder{owner, claimCookie(homeCookie, owner)});
    return OK;
}

std::optional<PeerId> Registry::ownerOf(const String16& name) const {
    const auto found = mOwners.find(name);
    if (found == mOwners.end()) {
        return std::nullopt;
    }
    return found->second.owner;
}

uint64_t Registry::claimCookie(uint64_t cookie, PeerId owner) {
    if (cookie == 0) {
        return 0;
    }
    // Connections are named with the owner's pid, which is the kernel's;
    // but every service behind one relay shares the relay's pid, so one of
    // them must not take a cookie another has named (names, and with them
    // cookies, are visible to anyone on the host): its callers' references
    // to the other's object would lead to it.
    const auto [claim, fresh] = mCookieClaims.try_emplace(cookie, CookieClaim{owner, 0});
    if (!fresh && claim->second.owner != owner) {
        return 0;
    }
    ++claim->second.names;
    return cookie;
}

void Registry::releaseCookie(uint64_t cookie) {
    const auto claim = mCookieClaims.find(cookie);
    if (claim != mCookieClaims.end() && --claim->second.names == 0) {
        mCookieClaims.erase(claim);
    }
}

uint64_t Registry::homeCookieOf(const String16& name) const {
    const auto found = mOwners.find(name);
    return found == mOwners.end() ? 0 : found->second.homeCookie;
}

std::vector<String16> Registry::removeOwner(PeerId owner) {
    const auto found = mNamesByOwner.find(owner);
    if (found == mNamesByOwner.end()) {
        return {};
    }
    std::vector<String16> names = std::move(found->second);
    mNamesByOwner.erase(found);
    for (const String16& name : names) {
        const auto holder = mOwners.find(name);
        releaseCookie(holder->second.homeCookie);
        mOwners.erase(holder);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<String16> Registry::page(const String16& after, size_t maxBytes, bool* more) const {
    std::vector<String16> names;
    size_t used = 0;
    auto it = mOwners.upper_bound(after);
    for (; it != mOwners.end(); ++it) {
        const size_t size = encodedSize(it->first);
        if (!names.empty() && used + size > maxBytes) {
            break;
        }
        names.push_back(it->first);
        used += size;
    }
    *more = it != mOwners.end();
    return names;
}

size_t Registry::countOf(PeerId owner) const {
    const auto found = mNamesByOwner.find(owner);
    return found == mNamesByOwner.end() ? 0 : found->second.size();
}

}  // namespace quorlin::manager
