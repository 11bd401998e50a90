// The tool's entry: options, command dispatch, usage text and exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quorlin/binder.h"
#include "quorlin/ref_base.h"
#include "quorlin/service_manager.h"

namespace quorlin::tool {

enum ExitStatus : int32_t {
    kExitSuccess = 0,
    kExitBadCommandLine = 10,  // also: the named service does not exist
    kExitWriteError = 10,      // standard output or standard error took no more
    kExitNoServiceManager = 20,
    kExitManagerFailed = 20,  // the manager's connection failed during a command
};

// The front end's state for one run, shared with the commands.
struct Invocation {
    int argc = 0;
    char** argv = nullptr;
    int cursor = 0;  // the next word to read; on the command word once options are read
    int32_t exitStatus = kExitSuccess;
    bool showUsage = false;
    sp<ServiceManager> serviceManager;
    // The bound on each transaction and interface query ($QUORLIN_TIMEOUT).
    std::chrono::milliseconds timeout = kNoTimeout;

    bool hasWord() const { return cursor < argc; }
    const char* takeWord() { return argv[cursor++]; }
    void failCommandLine() { exitStatus = kExitBadCommandLine; }
    // The manager could not answer: names the status on aerr, status 20.
    void failManager(status_t status);
};

// Writes the usage text to aout, in one piece.
void printUsage();

// Why no manager could be had, when the platform can tell more than that:
// one line without its "quorlin: " prefix, or empty.
using ManagerExplanation = std::string (*)();

// Runs the tool once and returns its exit status. May run several times
// in one process.
int32_t runQuorlin(int argc, char* argv[], ManagerExplanation explainNoManager = nullptr);

}  // namespace quorlin::tool
