// Child processes for end-to-end tests.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorlin::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Builds an exec-style array: pointers into the strings' own buffers, ended by nullptr. `words`
// must outlive the result and must not be changed meanwhile.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> result;
    for (std::string& word : words) {
        result.push_back(word.data());
    }
    result.push_back(nullptr);
    return result;
}

// Merges the current environment with `extra`; `extra` wins on the same name. Entries without '='
// are dropped, and the result is sorted by name.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) {
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : extra) {
        merged[name] = value;
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// Forks and execs with the given descriptors as the child's 0, 1 and 2.
pid_t startChild(const std::vector<std::string>& argv, const RunOptions& options, int in, int out,
                 int err) {
    // Everything is built before fork, so the child only calls dup2, signal, exec and _exit.
    std::vector<std::string> words = options.prefix;
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<std::string> environment = environmentWith(options.environment);
    std::vector<char*> args = pointers(words);
    std::vector<char*> env = pointers(environment);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default.
        signal(SIGPIPE, SIG_DFL);
        // dup2 clears O_CLOEXEC on descriptors 0 to 2, while the pipes' other descriptors close at
        // exec. If exec fails, the child exits with 127.
        execvpe(args[0], args.data(), env.data());
        _exit(127);
    }
    return pid;
}

// For example, exit(3) gives 3, and death by SIGKILL (9) gives 137.
int decodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
    int outPipe[2];
    int errPipe[2];
    // If a pipe cannot be made, the result is the default: status -1 and no output.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return {};
    }
    // Stdin comes from /dev/null, so a child that reads input sees end of file at once.
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = startChild(argv, options, null, outPipe[1], errPipe[1]);
    // The parent must close its write ends. Otherwise read never sees end of file and the loop
    // runs until the timeout.
    close(null);
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    const Clock::time_point deadline = Clock::now() + options.timeout;
    // Counts the pipes still open. Each one is closed, and its fd set to -1 so poll skips it, on
    // end of file or a read error.
    int open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Once the deadline has passed, the child is killed and reading stops. Pipes still open
        // are closed below, and timedOut is set.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // Any poll failure other than EINTR ends reading.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            // A closed write end wakes poll too. The read then returns 0, which closes that pipe.
            const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    // Waits up to 5 s more for the exit status, giving -1 if the child outlives that.
    result.status = waitForProcess(pid, std::chrono::milliseconds(5000));
    return result;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const RunOptions& options,
                   const std::string& stderrPath) {
    // Stdin and stdout go to /dev/null. Stderr is appended to the file, so several runs can share
    // one log.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid = startChild(argv, options, null, null, err);
    close(null);
    close(err);
    return pid;
}

// Polls with WNOHANG every 2 ms instead of blocking, so the wait is bounded. Returns -1 on
// timeout, or when waitpid fails, for example for a pid that is not this process's child.
int waitForProcess(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return decodeStatus(status);
        }
        if (done < 0 || Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The condition is checked before the deadline, so one that already holds returns true even with a
// zero timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// QUORLIN_BIN_DIR is a macro that the build must define.
std::string programPath(const std::string& name) {
    return std::string(QUORLIN_BIN_DIR) + "/" + name;
}

}  // namespace quorlin::testing
