// A background quorlin-session over a bridge, for tests that act as its
// clients.
#include "remote_session.h"

#include <dirent.h>
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "platform_fixture.h"
#include "unix_socket.h"

namespace quorlin::testing {

namespace {

// The children of `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) {
            continue;
        }
        const std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
        // The command name in stat is wrapped in parentheses and may itself hold spaces or ')', so
        // the fields are parsed after the last ')': the state, then the parent's pid.
        const size_t end = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (end != std::string::npos &&
            std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            found.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(proc);
    return found;
}

// Arguments in cmdline are separated by NUL bytes; turning each into a space lets callers search
// the whole command line with find.
std::string commandOf(pid_t pid) {
    std::string line = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line) {
        c = c == '\0' ? ' ' : c;
    }
    return line;
}

}  // namespace

std::string localBridgeTransport(const std::string& managerPath, const std::string& prefix) {
    // With prefix "P" and manager path M, this gives "exec P <bridge> --stdio --socket M"; an
    // empty prefix adds no extra space.
    return "exec " + prefix + (prefix.empty() ? "" : " ") + programPath("quorlin-bridge") +
           " --stdio --socket " + managerPath;
}

bool RemoteSession::start(const std::string& transport, const std::string& folder) {
    mSocketPath = folder + "/session.sock";
    mLogPath = folder + "/session.log";
    RunOptions options;
    // The test build's programs are put ahead of the inherited PATH, so the session and its
    // transport find them first.
    options.environment["PATH"] = std::string(QUORLIN_BIN_DIR) + ":" + std::getenv("PATH");
    // The inner shell links the manager socket the session exports into `folder`, then sleeps; the
    // link appears only once the session has set up its manager.
    mPid =
        spawnProcess({programPath("quorlin-session"), "--remote", transport, "--", "sh", "-c",
                      "ln -s \"$QUORLIN_SERVICE_MANAGER\" " + mSocketPath + " && exec sleep 600"},
                     options, mLogPath);
    // Polls for up to 10 seconds until a connection through the link succeeds; each probe closes
    // when it goes out of scope.
    return eventually(
        [&] {
            ipc::UniqueFd probe;
            return ipc::connectUnix(mSocketPath, &probe) == 0;
        },
        std::chrono::milliseconds(10000));
}

pid_t RemoteSession::transportPid() const {
    for (const pid_t child : childrenOf(mPid)) {
        const std::string command = commandOf(child);
        // Children are told apart by their command lines: --listen marks the bridge and sleep
        // marks the command, so the first other child is taken as the transport.
        if (command.find("--listen") == std::string::npos &&
            command.find("sleep") == std::string::npos) {
            return child;
        }
    }
    return -1;
}

pid_t RemoteSession::bridgePid() const {
    for (const pid_t child : childrenOf(mPid)) {
        if (commandOf(child).find("--listen") != std::string::npos) {
            return child;
        }
    }
    return -1;
}

bool RemoteSession::commandRunning() const {
    for (const pid_t child : childrenOf(mPid)) {
        if (commandOf(child).find("sleep") != std::string::npos && isRunning(child)) {
            return true;
        }
    }
    return false;
}

int RemoteSession::stop() {
    if (mPid <= 0) {
        return -1;
    }
    kill(mPid, SIGTERM);  // passed on to the command, after which the session ends the rest
    const int status = waitForProcess(mPid, std::chrono::milliseconds(15000));
    // Reset so that a later stop, such as the destructor's, returns -1 without signalling again.
    mPid = -1;
    return status;
}

}  // namespace quorlin::testing
