// quorlin-session: runs a command with a private service manager of its own.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "quorlin/text_output.h"
#include "unique_fd.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "Usage: quorlin-session [--] COMMAND [ARG ...]\n"
    "       quorlin-session -h|--help|--version\n";
constexpr char kManagerProgram[] = "quorlin-servicemanager";
constexpr int kPassedFd = 3;
constexpr std::chrono::seconds kManagerStopTime{5};
// How long what the command left behind has to end on SIGTERM before it
// gets SIGKILL, and how long SIGKILL may take (a process in the middle of a
// disk wait) before the session stops waiting for it.
constexpr std::chrono::seconds kChildrenStopTime{2};
constexpr std::chrono::milliseconds kPollInterval{10};
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t gCommandPid = 0;

// Signals meant for the session go to the command, which decides how to end;
// the session then cleans up as usual.
void forwardSignal(int signal) {
    if (gCommandPid > 0) {
        kill(gCommandPid, signal);
    }
}

void sleepFor(std::chrono::milliseconds interval) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
    const timespec time{0, static_cast<long>(nanoseconds.count())};
    nanosleep(&time, nullptr);
}

// What a program gets from the session: every signal at its default and
// none blocked. An ignored signal stays ignored across exec, and the
// session ignores SIGPIPE for itself: a pipeline in the command would
// otherwise see "Broken pipe" errors where it expects to be ended quietly.
void resetSignals() {
    for (int signal = 1; signal < NSIG; ++signal) {
        std::signal(signal, SIG_DFL);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

sigset_t forwardedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kForwardedSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

std::string programFolder() {
    char path[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (size <= 0) {
        return "";
    }
    const std::string self(path, static_cast<size_t>(size));
    return self.substr(0, self.rfind('/'));
}

bool makePrivateFolder(std::string* folder) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/quorlin-session.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return false;
    }
    *folder = pattern;
    return true;
}

int removeEntry(const char* path, const struct stat*, int type, FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

void removeFolder(const std::string& folder) {
    nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The manager gets the listening socket already made (the LISTEN_FDS
// protocol), so the command can connect before the manager has even started.
pid_t startManager(ipc::UniqueFd& listener, const std::string& path) {
    const pid_t pid = fork();
    if (pid < 0) {
        aerr << "quorlin-session: cannot start " << kManagerProgram << ": " << std::strerror(errno)
             << endl;
    }
    if (pid != 0) {
        return pid;
    }
    resetSignals();
    setpgid(0, 0);  // the terminal's ^C is for the command; the session stops the manager
    if (listener.get() == kPassedFd) {
        fcntl(kPassedFd, F_SETFD, 0);
    } else {
        dup2(listener.get(), kPassedFd);
    }
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    const std::string beside = programFolder() + "/" + kManagerProgram;
    const char* arguments[] = {kManagerProgram, "--socket", path.c_str(), nullptr};
    execv(beside.c_str(), const_cast<char**>(arguments));
    execvp(kManagerProgram, const_cast<char**>(arguments));
    aerr << "quorlin-session: cannot run " << kManagerProgram << ": " << std::strerror(errno)
         << endl;
    _exit(127);
}

// The forwarded signals are held back from the fork until gCommandPid
// names the command, so that none reaches the child's copy of the handler
// (which would pass it on to nobody) or is lost.
pid_t startCommand(char* command[], const std::string& path) {
    const sigset_t forwarded = forwardedSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &forwarded, &previous);
    const pid_t pid = fork();
    if (pid < 0) {
        aerr << "quorlin-session: cannot run " << command[0] << ": " << std::strerror(errno)
             << endl;
    }
    if (pid == 0) {
        resetSignals();
        setenv(ipc::kServiceManagerVariable, path.c_str(), 1);
        execvp(command[0], command);
        aerr << "quorlin-session: cannot run " << command[0] << ": " << std::strerror(errno)
             << endl;
        _exit(127);
    }
    gCommandPid = pid > 0 ? pid : 0;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return pid;
}

int decodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The session's children: the manager, and what it started that has no
// other parent left. `managerEnded` is set once the manager has been
// reaped, after which its pid may belong to someone else.
struct Children {
    pid_t manager = -1;
    bool managerEnded = false;

    void reaped(pid_t pid) {
        if (pid == manager) {
            managerEnded = true;
        }
    }
};

// Reaps children until the command has ended; returns its exit status, or
// 128 and the signal that ended it. Orphans the session adopted end here too.
int waitForCommand(pid_t command, Children& children) {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) {
            continue;
        }
        if (pid < 0) {
            return 1;
        }
        if (pid == command) {
            gCommandPid = 0;  // its pid is free for others from now on
            return decodeStatus(status);
        }
        children.reaped(pid);
    }
}

void reapEnded(Children& children) {
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        children.reaped(pid);
    }
}

// The parent's pid from /proc/PID/stat: the field after the state, which
// follows the last ')' (a command name may hold anything, ')' included).
bool parentOf(const char* pid, pid_t* parent) {
    const std::string path = std::string("/proc/") + pid + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    char line[1024];
    const size_t length = std::fread(line, 1, sizeof(line) - 1, file);
    std::fclose(file);
    line[length] = '\0';
    const char* end = std::strrchr(line, ')');
    int found = 0;
    if (end == nullptr || std::sscanf(end + 1, " %*c %d", &found) != 1) {
        return false;
    }
    *parent = found;
    return true;
}

// Every living child of this process but the manager: the orphans the
// session adopted as their subreaper.
std::vector<pid_t> adoptedChildren(const Children& children) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        pid_t parent = 0;
        if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) &&
            parentOf(entry->d_name, &parent) && parent == self) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid != children.manager || children.managerEnded) {
                found.push_back(pid);
            }
        }
    }
    closedir(proc);
    return found;
}

// Ends everything the command left running (services that went into a
// session of their own included, since the session adopted them): SIGTERM
// first, SIGKILL for whatever is left after kChildrenStopTime.
void endAdoptedChildren(Children& children) {
    const Clock::time_point killAt = Clock::now() + kChildrenStopTime;
    const Clock::time_point giveUpAt = killAt + kChildrenStopTime;
    std::set<pid_t> terminated;
    for (;;) {
        reapEnded(children);
        const std::vector<pid_t> left = adoptedChildren(children);
        const Clock::time_point now = Clock::now();
        if (left.empty() || now >= giveUpAt) {
            return;
        }
        for (const pid_t pid : left) {
            if (now >= killAt) {
                kill(pid, SIGKILL);
            } else if (terminated.insert(pid).second) {
                kill(pid, SIGTERM);
            }
        }
        sleepFor(kPollInterval);
    }
}

void stopManager(Children& children) {
    if (children.manager <= 0 || children.managerEnded) {
        return;
    }
    kill(children.manager, SIGTERM);
    const Clock::time_point deadline = Clock::now() + kManagerStopTime;
    while (Clock::now() < deadline) {
        if (waitpid(children.manager, nullptr, WNOHANG) != 0) {
            children.managerEnded = true;
            return;
        }
        sleepFor(kPollInterval);
    }
    kill(children.manager, SIGKILL);
    waitpid(children.manager, nullptr, 0);
    children.managerEnded = true;
}

// Returns -1 to go on with argv[*first] as the command, or the exit status
// to end with.
int parseCommandLine(int argc, char* argv[], int* first) {
    const std::string word = argc > 1 ? argv[1] : "";
    if (word == "-h" || word == "--help") {
        aout << kUsage;
        return 0;
    }
    if (word == "--version") {
        aout << "quorlin-session " << QUORLIN_VERSION << endl;
        return 0;
    }
    *first = word == "--" ? 2 : 1;
    if (*first >= argc) {
        aerr << "quorlin-session: no command given" << endl << kUsage;
        return 2;
    }
    return -1;
}

// Runs the manager and the command, then ends all they left; returns the
// command's status.
int runSession(char* command[], ipc::UniqueFd& listener, const std::string& path) {
    aout.flush();
    aerr.flush();
    Children children;
    children.manager = startManager(listener, path);
    listener.reset();
    if (children.manager < 0) {
        return 1;
    }

    struct sigaction forward {};
    forward.sa_handler = forwardSignal;
    sigemptyset(&forward.sa_mask);
    for (const int signal : kForwardedSignals) {
        sigaction(signal, &forward, nullptr);
    }
    const pid_t pid = startCommand(command, path);
    const int status = pid > 0 ? waitForCommand(pid, children) : 1;
    endAdoptedChildren(children);
    stopManager(children);
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    int first = 1;
    if (const int status = parseCommandLine(argc, argv, &first); status >= 0) {
        return status;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Inherited as ignored, SIGCHLD would have the kernel reap the children
    // itself, and the command's status would be lost.
    std::signal(SIGCHLD, SIG_DFL);
    // Whatever the command starts and leaves behind, daemons included,
    // becomes the session's child when its parent ends, so that the session
    // can end it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::string folder;
    if (!makePrivateFolder(&folder)) {
        aerr << "quorlin-session: cannot make a private folder: " << std::strerror(errno) << endl;
        return 1;
    }
    const std::string path = folder + "/servicemanager.sock";
    ipc::UniqueFd listener;
    if (const int error = ipc::listenUnix(path, 0600, &listener); error != 0) {
        aerr << "quorlin-session: cannot listen at " << path << ": " << std::strerror(error)
             << endl;
        removeFolder(folder);
        return 1;
    }
    const int status = runSession(argv + first, listener, path);
    removeFolder(folder);
    return status;
}
