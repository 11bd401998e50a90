// A quorlin-session whose manager is a bridge to another manager, kept
// running in the background so that a test can reach it as a client.
#pragma once

#include <sys/types.h>

#include <string>

#include "process.h"

namespace quorlin::testing {

// The command a session runs to reach `managerPath` through a bridge of its
// own, on this host; `prefix` runs that bridge (e.g. as another user).
std::string localBridgeTransport(const std::string& managerPath, const std::string& prefix = "");

class RemoteSession {
  public:
    // Starts `quorlin-session --remote TRANSPORT` with a command that waits;
    // the session's manager is then reachable at socketPath(). False when it
    // did not come up.
    bool start(const std::string& transport, const std::string& folder);
    ~RemoteSession() { stop(); }

    const std::string& socketPath() const { return mSocketPath; }
    pid_t pid() const { return mPid; }
    // The session's helper that runs the transport (the shell's process, or
    // what it exec'd), -1 when none is found.
    pid_t transportPid() const;
    // The session's own end of the bridge, -1 when none is found.
    pid_t bridgePid() const;
    // Whether the session's command still runs.
    bool commandRunning() const;
    // Ends the command; the session then ends its bridge and transport.
    int stop();

  private:
    std::string mSocketPath;  // a link to the session's manager socket
    std::string mLogPath;
    pid_t mPid = -1;
};

}  // namespace quorlin::testing
