// Root's names across restarts: the names that root or the manager's own
// user have registered, kept in a file beside the socket (SOCKET.names), so
// that a manager that starts again keeps them from other users until their
// services are back, a SIGKILL included.
//
// The file holds one name a line, in UTF-8 (a lone surrogate in its
// three-byte form). It is appended to, and flushed to disk, before the
// registration that adds a name is answered: an append costs one short
// write whatever the file holds, where rewriting it whole would cost the
// manager's only loop more with every name; a write cut short by a crash
// leaves a last line without its end, which the next start ignores. A name
// is written once: names never leave the file (see
// quorlin-servicemanager(8)).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "name_set.h"
#include "quorlin/status.h"
#include "quorlin/string16.h"
#include "unique_fd.h"

namespace quorlin::manager {

// Names the file is read for, and kept to; past them a name is still root's
// until the manager stops, but not across a restart.
constexpr size_t kMaxKeptNames = 4096;

class NameStore {
  public:
    NameStore() = default;

    // Opens the file at `path`, made when missing, and returns the names it
    // holds. Lines that hold no valid name are skipped. A file that is not
    // a regular file of root's or `ownUid`'s that only they may write, in a
    // folder of theirs that only they may write, is neither read nor
    // written: nothing is kept. What went wrong is in `problem` ("" when
    // nothing did), for one line of the log.
    std::vector<String16> open(const std::string& path, uid_t ownUid, std::string* problem);

    bool keeping() const { return mFile.valid(); }
    bool holds(const String16& name) const { return mNames.contains(name.view()); }

    // Appends `name` unless the file holds it already, and flushes it to
    // disk: OK, or the failure with `problem` set.
    status_t add(const String16& name, std::string* problem);

  private:
    std::vector<String16> readNames(std::string* problem);

    std::string mPath;
    ipc::UniqueFd mFile;
    NameSet mNames;             // compact: they stay for the manager's whole life
    bool mEndsMidLine = false;  // a write was cut short: start a new line first
};

// A name as one line of the file, without its end.
std::string encodeNameLine(const String16& name);
// The name a line holds; false for one that holds no valid name.
bool decodeNameLine(std::string_view line, String16* name);

}  // namespace quorlin::manager
