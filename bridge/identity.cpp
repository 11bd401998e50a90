// SipHash-2-4 of three 64-bit words, under the bridge's secret.
#include "identity.h"

#include <sys/random.h>

#include <bit>

namespace quorlin::bridge {

namespace {

// The four 64-bit lanes of SipHash: round() is one SipRound, and absorb() takes one 8-byte block
// with two rounds.
struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // Each block is xored into v3 before the rounds and into v0 after them.
    void absorb(uint64_t word) {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    }
};

}  // namespace

IdentityKey::IdentityKey() {
    // False on a short read or when getrandom fails and returns -1.
    mValid = getrandom(mKey, sizeof(mKey), 0) == static_cast<ssize_t>(sizeof(mKey));
}

// Three words fill three whole 8-byte blocks, so the last block carries only the length.
uint64_t IdentityKey::hash(uint64_t first, uint64_t second, uint64_t third) const {
    SipState state{mKey[0] ^ 0x736f6d6570736575ull, mKey[1] ^ 0x646f72616e646f6dull,
                   mKey[0] ^ 0x6c7967656e657261ull, mKey[1] ^ 0x7465646279746573ull};
    state.absorb(first);
    state.absorb(second);
    state.absorb(third);
    state.absorb(uint64_t{24} << 56);  // the message's length, in the last block
    // Finalisation: 0xff into v2, then four rounds.
    state.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) {
        state.round();
    }
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

uint64_t IdentityKey::token(const FarEnd& end, uint64_t cookie) const {
    // A name's pid is never 0 (home_names.cpp), so these never meet the
    // fresh ones below.
    const uint64_t value = hash(static_cast<uint64_t>(static_cast<uint32_t>(end.pid)), cookie,
                                static_cast<uint64_t>(static_cast<uint32_t>(end.claimer)));
    // 0 means "no token" to the bridge (queueFrame sends it for an unknown end), so a hash of 0
    // becomes 1.
    return value != 0 ? value : 1;
}

uint64_t IdentityKey::fresh() {
    // Pre-incremented: the first call hashes (0, 1, 0), and no two calls hash the same input.
    const uint64_t value = hash(0, ++mFreshCount, 0);
    return value != 0 ? value : 1;
}

}  // namespace quorlin::bridge
