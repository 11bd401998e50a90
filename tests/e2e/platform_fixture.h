// A private service manager, real services and the built tool, per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "process.h"

namespace quorlin::testing {

class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a manager at socketPath with extra arguments; waits until it answers.
    pid_t startManager(const std::vector<std::string>& arguments = {},
                       const RunOptions& extra = {});
    void stopManager();

    // Runs quorlin against this test's manager.
    ProcessResult quorlin(const std::vector<std::string>& words);
    // Starts quorlin-echo --daemon with `arguments`; returns its pid, or -1.
    pid_t startEcho(const std::vector<std::string>& arguments, const RunOptions& extra = {});
    ProcessResult runEcho(const std::vector<std::string>& arguments, const RunOptions& extra = {});
    // Kills one of `services` and reaps it; it is no longer among them.
    void killService(pid_t pid);
    std::string managerLog() const { return readFile(managerLogPath); }
    // The manager's path, and $QUORLIN_SERVICE_MANAGER_UID when the manager
    // runs as a user that clients would not trust otherwise.
    RunOptions withManager() const;

    std::string folder;
    std::string socketPath;
    std::string managerLogPath;  // where startManager sends the manager's stderr
    std::string trustedManagerUid;
    pid_t managerPid = -1;
    std::vector<pid_t> services;
};

// Whether `pid` is still running (not ended, not a zombie).
bool isRunning(pid_t pid);

// Whether this test may run peers as other users: as root, with setpriv.
bool canRunAsAnotherUser();
// The prefix that runs a command as `uid` (and its group), without root's
// supplementary groups.
std::vector<std::string> asUser(uid_t uid);

// A description made fit to name a parameterized case: "a half frame" ->
// "a_half_frame".
std::string caseName(const char* description);

}  // namespace quorlin::testing
