// What a connection that crosses leads to, as one 64-bit token: a keyed
// hash of the name of its far end (home_names.h) and, for a name that is
// only claimed, of the process that claims it. The receiving bridge names
// the socket it keeps for the channel after the token, so that the
// processes on its host key their references by it as they key any other
// (proxy_table.cpp), and two connections that lead to one object are one
// reference there.
//
// The key is this bridge's own secret, drawn at start: no one who can
// choose what a name says can make two different identities give one
// token, nor guess the token of one it never crossed.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quorlin::bridge {

// Who serves the far end of a connection, as far as this bridge knows it:
// the pid its name says and, when the name is not vouched for, the process
// that made the connection (0 when it is).
struct FarEnd {
    bool known = false;
    pid_t pid = 0;
    pid_t claimer = 0;
};

class IdentityKey {
  public:
    IdentityKey();

    // False when no secret could be drawn: then no token may be made.
    bool valid() const { return mValid; }

    // The token of the object `cookie` of `end`; never 0.
    uint64_t token(const FarEnd& end, uint64_t cookie) const;
    // A token for an object whose home is not known: hashed from a count,
    // not a name, so it is no identity's token; never 0.
    uint64_t fresh();

  private:
    uint64_t hash(uint64_t first, uint64_t second, uint64_t third) const;

    uint64_t mKey[2] = {};
    uint64_t mFreshCount = 0;
    bool mValid = false;
};

}  // namespace quorlin::bridge
