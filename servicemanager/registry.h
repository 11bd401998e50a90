// The registry: which connection holds which name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quorlin/status.h"
#include "quorlin/string16.h"

namespace quorlin::manager {

using PeerId = uint64_t;

class Registry {
  public:
    Registry() = default;
    // Every name must have gone with its owner by the time the registry does.
    ~Registry();

    // BAD_VALUE for a name that is not valid, ALREADY_EXISTS when another
    // connection (or the same one) holds it, LIMIT_EXCEEDED when the owner
    // holds its share of names already.
    // `homeCookie` is what the owner calls the object behind the name (0:
    // it did not say); connections to it are named with it, so that the
    // callers' references to that object are one.
    status_t add(const String16& name, PeerId owner, uint64_t homeCookie = 0);
    std::optional<PeerId> ownerOf(const String16& name) const;
    uint64_t homeCookieOf(const String16& name) const;
    // Releases every name `owner` holds and returns them, in order.
    std::vector<String16> removeOwner(PeerId owner);

    // Names after `after` in code-unit order, as many as fit in `maxBytes`
    // of their encoding (at least one); *more tells whether any are left.
    std::vector<String16> page(const String16& after, size_t maxBytes, bool* more) const;

    size_t size() const { return mOwners.size(); }
    size_t countOf(PeerId owner) const;

  private:
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    struct Holder {
        PeerId owner;
        uint64_t homeCookie;  // 0 when it names none, or one another owner has
    };
    struct CookieClaim {
        PeerId owner;
        size_t names;
    };
    // `cookie` when no other owner has claimed it, else 0.
    uint64_t claimCookie(uint64_t cookie, PeerId owner);
    void releaseCookie(uint64_t cookie);

    std::map<String16, Holder> mOwners;
    std::unordered_map<uint64_t, CookieClaim> mCookieClaims;
    std::unordered_map<PeerId, std::vector<String16>> mNamesByOwner;
};

}  // namespace quorlin::manager
