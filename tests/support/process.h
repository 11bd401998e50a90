// Runs the built programs as separate processes, with bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorlin::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool timedOut = false;  // output was still open, or the process still ran, at the timeout
};

struct RunOptions {
    std::map<std::string, std::string> environment;  // added to or replacing ours
    std::vector<std::string> prefix;                 // e.g. a setpriv command line
    std::chrono::milliseconds timeout{20000};        // then the process is killed
};

// Runs `argv` to its end and captures both output streams.
ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts `argv` in the background with stderr to `stderrPath`; returns its pid.
pid_t spawnProcess(const std::vector<std::string>& argv, const RunOptions& options,
                   const std::string& stderrPath);

// Waits for `pid` to end, up to `timeout`; returns its status as above, or -1.
int waitForProcess(pid_t pid, std::chrono::milliseconds timeout);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

std::string readFile(const std::string& path);

// The folder of the built programs.
std::string programPath(const std::string& name);

}  // namespace quorlin::testing
