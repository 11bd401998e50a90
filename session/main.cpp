// quorlin-session: runs a command with a private service manager of its own.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <string_view>
#include <vector>

#include "quorlin/text_output.h"
#include "unique_fd.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "Usage: quorlin-session [--remote TRANSPORT] [--] COMMAND [ARG ...]\n"
    "       quorlin-session -h|--help|--version\n";
constexpr char kManagerProgram[] = "quorlin-servicemanager";
constexpr char kBridgeProgram[] = "quorlin-bridge";
constexpr int kPassedFd = 3;
constexpr std::chrono::seconds kManagerStopTime{5};
// How long what the command left behind has to end on SIGTERM before it
// gets SIGKILL, and how long SIGKILL may take (a process in the middle of a
// disk wait) before the session stops waiting for it.
constexpr std::chrono::seconds kChildrenStopTime{2};
constexpr std::chrono::milliseconds kPollInterval{10};
// How long after the bridge a transport that closed the stream may take to
// be reaped, for the session to tell that it ended.
constexpr std::chrono::milliseconds kTransportEndTime{200};
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t gCommandPid = 0;
// A signal that came before there was a command to pass it to.
volatile sig_atomic_t gSignalBeforeCommand = 0;

// Signals meant for the session go to the command, which decides how to end;
// the session then cleans up as usual. Before the command runs (while the
// session waits for a remote manager), they end the wait.
void forwardSignal(int signal) {
    const int interruptedErrno = errno;  // what the interrupted code may be about to read
    if (gCommandPid > 0) {
        kill(gCommandPid, signal);
    } else {
        gSignalBeforeCommand = signal;
    }
    errno = interruptedErrno;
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

// Runs one of the platform's programs, the one beside the session first.
[[noreturn]] void execProgram(const char* program, const char* arguments[]) {
    const std::string beside = programFolder() + "/" + program;
    execv(beside.c_str(), const_cast<char**>(arguments));
    execvp(program, const_cast<char**>(arguments));
    aerr << "quorlin-session: cannot run " << program << ": " << std::strerror(errno) << endl;
    _exit(127);
}

pid_t forkHelper(const char* what) {
    const pid_t pid = fork();
    if (pid < 0) {
        aerr << "quorlin-session: cannot start " << what << ": " << std::strerror(errno) << endl;
    }
    if (pid == 0) {
        resetSignals();
    }
    return pid;
}

// The manager gets the listening socket already made (the LISTEN_FDS
// protocol), so the command can connect before the manager has even started.
pid_t startManager(ipc::UniqueFd& listener, const std::string& path) {
    const pid_t pid = forkHelper(kManagerProgram);
    if (pid != 0) {
        return pid;
    }
    setpgid(0, 0);  // the terminal's ^C is for the command; the session stops the manager
    if (listener.get() == kPassedFd) {
        fcntl(kPassedFd, F_SETFD, 0);
    } else {
        dup2(listener.get(), kPassedFd);
    }
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    const char* arguments[] = {kManagerProgram, "--socket", path.c_str(), nullptr};
    execProgram(kManagerProgram, arguments);
}

// The transport runs in the session's own process group: it may need the
// terminal (ssh asking for a passphrase), which a background group cannot
// read. So the terminal's interrupt reaches it too, and it ignores it: ^C
// is for the command, and must not cut every connection the command has.
pid_t startTransport(const std::string& transport, int stream) {
    const pid_t pid = forkHelper("the transport");
    if (pid != 0) {
        return pid;
    }
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    dup2(stream, STDIN_FILENO);
    dup2(stream, STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", transport.c_str(), nullptr);
    aerr << "quorlin-session: cannot run /bin/sh: " << std::strerror(errno) << endl;
    _exit(127);
}

pid_t startBridge(const std::string& path, int stream, const std::string& notifyPath) {
    const pid_t pid = forkHelper(kBridgeProgram);
    if (pid != 0) {
        return pid;
    }
    setpgid(0, 0);
    dup2(stream, STDIN_FILENO);
    dup2(stream, STDOUT_FILENO);
    setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
    const char* arguments[] = {kBridgeProgram, "--listen", path.c_str(), nullptr};
    execProgram(kBridgeProgram, arguments);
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

// The session's children: its helpers (the manager, or the bridge and its
// transport), and what the command started that has no other parent left.
// A helper is marked ended once reaped, after which its pid may belong to
// someone else.
struct Children {
    std::vector<pid_t> helpers;
    std::set<pid_t> ended;

    void reaped(pid_t pid) {
        if (std::find(helpers.begin(), helpers.end(), pid) != helpers.end()) {
            ended.insert(pid);
        }
    }
    bool isRunningHelper(pid_t pid) const {
        return std::find(helpers.begin(), helpers.end(), pid) != helpers.end() &&
               ended.count(pid) == 0;
    }
};

pid_t reap(pid_t pid, int* status) {
    pid_t reaped;
    while ((reaped = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    return reaped;
}

// Reaps children until the command has ended; returns its exit status, or
// 128 and the signal that ended it. Orphans the session adopted end here too.
// Each child that ended is seen before it is reaped (WNOWAIT): until then
// its pid is still its own, so gCommandPid is cleared while a signal
// forwarded to it can reach no one else, and only then is the pid let go.
int waitForCommand(pid_t command, Children& children) {
    for (;;) {
        siginfo_t ended{};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if (ended.si_pid == command) {
            gCommandPid = 0;
        }
        int status = 0;
        if (reap(ended.si_pid, &status) == command) {
            return decodeStatus(status);
        }
        children.reaped(ended.si_pid);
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

// Every living child of this process but its helpers: the orphans the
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
            if (!children.isRunningHelper(pid)) {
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

void stopHelper(Children& children, pid_t helper) {
    if (helper <= 0 || !children.isRunningHelper(helper)) {
        return;
    }
    kill(helper, SIGTERM);
    const Clock::time_point deadline = Clock::now() + kManagerStopTime;
    while (Clock::now() < deadline) {
        if (waitpid(helper, nullptr, WNOHANG) != 0) {
            children.ended.insert(helper);
            return;
        }
        sleepFor(kPollInterval);
    }
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
    children.ended.insert(helper);
}

// Whether `helper` ends within `bound`, reaping what ends meanwhile.
bool endsWithin(Children& children, pid_t helper, std::chrono::milliseconds bound) {
    const Clock::time_point giveUpAt = Clock::now() + bound;
    for (;;) {
        reapEnded(children);
        if (!children.isRunningHelper(helper)) {
            return true;
        }
        if (Clock::now() >= giveUpAt) {
            return false;
        }
        sleepFor(kPollInterval);
    }
}

// The transport ended before a bridge greeted: most often the far host has
// no bridge where the transport looked for one, as when it is installed off
// the PATH that a command run by ssh gets.
void explainEndedTransport(const std::string& transport) {
    aerr << "quorlin-session: the transport '" << transport
         << "' ended before a bridge greeted; give the far quorlin-bridge's full path if it is "
            "not on that host's PATH"
         << endl;
}

// Waits for the bridge's READY=1, which it sends once the far end has
// greeted it. False when the bridge ended first: the transport failed or
// did not reach a bridge, and the bridge has said why; when the transport
// ended too (its end of the stream closes a moment before it is reaped, so
// it is given kTransportEndTime), the session says what to try.
bool waitUntilReady(int notify, Children& children, pid_t bridge, pid_t transporter,
                    const std::string& transport) {
    for (;;) {
        pollfd ready{notify, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(kPollInterval.count())) > 0) {
            char message[64];
            const ssize_t size = recv(notify, message, sizeof(message), MSG_DONTWAIT);
            if (size > 0 && std::string_view(message, static_cast<size_t>(size)) == "READY=1") {
                return true;
            }
        }
        reapEnded(children);
        if (gSignalBeforeCommand != 0) {
            return false;
        }
        if (!children.isRunningHelper(bridge)) {
            if (endsWithin(children, transporter, kTransportEndTime)) {
                explainEndedTransport(transport);
            }
            return false;
        }
    }
}

struct CommandLine {
    char** command = nullptr;
    std::string transport;  // --remote: the command that reaches a bridge elsewhere
};

// Returns -1 to go on, or the exit status to end with.
int parseCommandLine(int argc, char* argv[], CommandLine* line) {
    const std::string word = argc > 1 ? argv[1] : "";
    if (word == "-h" || word == "--help") {
        aout << kUsage;
        return 0;
    }
    if (word == "--version") {
        aout << "quorlin-session " << QUORLIN_VERSION << endl;
        return 0;
    }
    int first = 1;
    if (word == "--remote") {
        if (argc < 3 || argv[2][0] == '\0') {
            aerr << "quorlin-session: --remote needs a transport command" << endl << kUsage;
            return 2;
        }
        line->transport = argv[2];
        first = 3;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) {
        ++first;
    }
    if (first >= argc) {
        aerr << "quorlin-session: no command given" << endl << kUsage;
        return 2;
    }
    line->command = argv + first;
    return -1;
}

// Starts the private manager; false when it could not be.
bool startLocalManager(const std::string& path, Children& children) {
    ipc::UniqueFd listener;
    if (const int error = ipc::listenUnix(path, 0600, &listener); error != 0) {
        aerr << "quorlin-session: cannot listen at " << path << ": " << std::strerror(error)
             << endl;
        return false;
    }
    const pid_t manager = startManager(listener, path);
    children.helpers.push_back(manager);
    return manager > 0;
}

// Starts the transport and the bridge that serves the session's manager
// socket through it, and waits until the far end has answered; false when
// it did not.
bool startRemoteManager(const std::string& transport, const std::string& folder,
                        const std::string& path, Children& children) {
    const std::string notifyPath = folder + "/notify.sock";
    ipc::UniqueFd notify(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!notify.valid() || notifyPath.size() >= sizeof(address.sun_path)) {
        aerr << "quorlin-session: cannot make the bridge's readiness socket" << endl;
        return false;
    }
    std::memcpy(address.sun_path, notifyPath.c_str(), notifyPath.size() + 1);
    int stream[2];
    if (bind(notify.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) != 0) {
        aerr << "quorlin-session: cannot connect to the bridge: " << std::strerror(errno) << endl;
        return false;
    }
    ipc::UniqueFd bridgeEnd(stream[0]);
    ipc::UniqueFd transportEnd(stream[1]);
    const pid_t bridge = startBridge(path, bridgeEnd.get(), notifyPath);
    children.helpers.push_back(bridge);
    const pid_t transporter = startTransport(transport, transportEnd.get());
    children.helpers.push_back(transporter);
    // Only the bridge and the transport hold the stream now: when the
    // transport ends, the bridge sees the stream end.
    bridgeEnd.reset();
    transportEnd.reset();
    return bridge > 0 && transporter > 0 &&
           waitUntilReady(notify.get(), children, bridge, transporter, transport);
}

// Runs the manager (or the bridge to one elsewhere) and the command, then
// ends all they left; returns the command's status.
int runSession(const CommandLine& line, const std::string& folder) {
    aout.flush();
    aerr.flush();
    const std::string path = folder + "/servicemanager.sock";
    Children children;
    struct sigaction forward {};
    forward.sa_handler = forwardSignal;
    sigemptyset(&forward.sa_mask);
    for (const int signal : kForwardedSignals) {
        sigaction(signal, &forward, nullptr);
    }
    const bool started = line.transport.empty()
                             ? startLocalManager(path, children)
                             : startRemoteManager(line.transport, folder, path, children);
    int status = gSignalBeforeCommand != 0 ? 128 + gSignalBeforeCommand : 1;
    if (started) {
        const pid_t pid = startCommand(line.command, path);
        status = pid > 0 ? waitForCommand(pid, children) : 1;
    }
    endAdoptedChildren(children);
    // The bridge first: its transport then sees the stream end and goes.
    for (const pid_t helper : children.helpers) {
        stopHelper(children, helper);
    }
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    CommandLine line;
    if (const int status = parseCommandLine(argc, argv, &line); status >= 0) {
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
    const int status = runSession(line, folder);
    removeFolder(folder);
    return status;
}
