// Who may register which name: root and the manager's own user any name;
// other users the names their rules allow. A name root or the own user has
// registered (in this manager, or in one before it: name_store.h), or one
// reserved on the command line, stays root's: no other user may take it,
// even after root's service has gone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "name_set.h"
#include "quorlin/status.h"
#include "quorlin/string16.h"

namespace quorlin::manager {

struct AllowRule {
    uid_t uid = 0;
    String16 pattern;  // a glob: '*' any run of units, '?' any one unit
};

class Policy {
  public:
    Policy() = default;
    Policy(uid_t ownUid, std::vector<AllowRule> rules, std::vector<String16> reserved);

    // OK, or PERMISSION_DENIED.
    status_t mayRegister(uid_t uid, const String16& name) const;
    // Root's names, and the own user's, become reserved from their first
    // registration on.
    void noteRegistered(uid_t uid, const String16& name);
    // Root and the manager's own user: trusted, and held to no user quota.
    bool isTrusted(uid_t uid) const { return uid == 0 || uid == mOwnUid; }

  private:
    bool isReserved(const String16& name) const;

    uid_t mOwnUid = 0;
    std::vector<AllowRule> mRules;
    std::vector<String16> mReservedPatterns;
    NameSet mRootNames;  // compact: they stay for the manager's whole life
};

// Whether `text` matches the glob `pattern`.
bool globMatches(std::u16string_view pattern, std::u16string_view text);

// "UID" or "UID:PATTERN" as given to --allow-uid and --allow; false when
// it is neither.
bool parseAllowRule(const std::string& text, bool withPattern, AllowRule* rule);

}  // namespace quorlin::manager
