// Registration policy.
#include "policy.h"

#include <cstdint>

#include "bounded_number.h"

namespace quorlin::manager {

namespace {

// This is the largest uid parseAllowRule accepts: one below the 32-bit all-ones value.
constexpr uint64_t kMaxUid = 0xFFFFFFFE;

}  // namespace

Policy::Policy(uid_t ownUid, std::vector<AllowRule> rules, std::vector<String16> reserved)
    : mOwnUid(ownUid), mRules(std::move(rules)), mReservedPatterns(std::move(reserved)) {}

bool Policy::isReserved(const String16& name) const {
    // Names already recorded are answered by one binary search, before any pattern is tried.
    if (mRootNames.contains(name.view())) {
        return true;
    }
    for (const String16& pattern : mReservedPatterns) {
        if (globMatches(pattern.view(), name.view())) {
            return true;
        }
    }
    return false;
}

status_t Policy::mayRegister(uid_t uid, const String16& name) const {
    // A trusted uid skips both the reserved check and the rules.
    if (isTrusted(uid)) {
        return OK;
    }
    if (isReserved(name)) {
        return PERMISSION_DENIED;
    }
    // Rules are tried in order and the first match for this uid allows. No rule denies, so
    // reaching the end denies.
    for (const AllowRule& rule : mRules) {
        if (rule.uid == uid && globMatches(rule.pattern.view(), name.view())) {
            return OK;
        }
    }
    return PERMISSION_DENIED;
}

void Policy::noteRegistered(uid_t uid, const String16& name) {
    if (isTrusted(uid)) {
        // Only a trusted uid's names are recorded. A second insert of the same name is refused by
        // NameSet and changes nothing.
        mRootNames.insert(name.view());
    }
}

bool globMatches(std::u16string_view pattern, std::u16string_view text) {
    // Iterative matching with one backtrack point: linear in practice, and
    // never exponential whatever a pattern holds.
    size_t p = 0;
    size_t t = 0;
    size_t star = std::u16string_view::npos;
    size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            // star remembers the last '*', and resume remembers the text position where it began.
            // For "a*c" against "abc": 'a' matches, '*' is kept at t=1, 'c' misses 'b', so t moves
            // to 2 and 'c' matches.
            star = p++;
            resume = t;
        } else if (star != std::u16string_view::npos) {
            // After a mismatch, the last star swallows one more unit and matching restarts just
            // after it. Earlier stars are never revisited.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == u'*') {
        ++p;
    }
    return p == pattern.size();
}

bool parseAllowRule(const std::string& text, bool withPattern, AllowRule* rule) {
    const size_t colon = text.find(':');
    // withPattern demands a colon, and a bare UID must have none. find takes the first colon, so
    // the pattern itself may hold more colons.
    if (withPattern == (colon == std::string::npos)) {
        return false;
    }
    const std::string uidText = withPattern ? text.substr(0, colon) : text;
    // (uid_t) -1 is no user: the system calls take it for "leave as is".
    uint64_t value = 0;
    if (!ipc::parseBoundedNumber(uidText, 0, kMaxUid, &value)) {
        return false;
    }
    // A bare UID allows every name through "*". An empty pattern after the colon is refused.
    const std::string pattern = withPattern ? text.substr(colon + 1) : "*";
    if (pattern.empty()) {
        return false;
    }
    rule->uid = static_cast<uid_t>(value);
    rule->pattern = String16(pattern.c_str());
    return true;
}

}  // namespace quorlin::manager
