// quorlin-session: runs a command with a private service manager of its own.
#include <fcntl.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "quorlin/text_output.h"
#include "unique_fd.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;

constexpr char kUsage[] = "Usage: quorlin-session [--] COMMAND [ARG ...]\n";
constexpr char kManagerProgram[] = "quorlin-servicemanager";
constexpr int kPassedFd = 3;
constexpr int kManagerStopSeconds = 5;

volatile sig_atomic_t gCommandPid = 0;

// Signals meant for the session go to the command, which decides how to end;
// the session then cleans up as usual.
void forwardSignal(int signal) {
    if (gCommandPid > 0) {
        kill(gCommandPid, signal);
    }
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
    const std::string beside = programFolder() + "/" + kManagerProgram;
    const char* arguments[] = {kManagerProgram, "--socket", path.c_str(), nullptr};
    execv(beside.c_str(), const_cast<char**>(arguments));
    execvp(kManagerProgram, const_cast<char**>(arguments));
    aerr << "quorlin-session: cannot run " << kManagerProgram << ": " << std::strerror(errno)
         << endl;
    _exit(127);
}

pid_t startCommand(char* command[], const std::string& path) {
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    setenv(ipc::kServiceManagerVariable, path.c_str(), 1);
    execvp(command[0], command);
    aerr << "quorlin-session: cannot run " << command[0] << ": " << std::strerror(errno) << endl;
    _exit(127);
}

// The command's exit status, or 128 and the signal that ended it.
int waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stopManager(pid_t pid) {
    kill(pid, SIGTERM);
    const timespec pause{0, 10 * 1000 * 1000};
    for (int tries = 0; tries < kManagerStopSeconds * 100; ++tries) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) {
            return;
        }
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char* argv[]) {
    int first = 1;
    if (first < argc &&
        (std::strcmp(argv[first], "-h") == 0 || std::strcmp(argv[first], "--help") == 0)) {
        aout << kUsage;
        return 0;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) {
        ++first;
    }
    if (first >= argc) {
        aerr << kUsage;
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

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
    aout.flush();
    aerr.flush();
    const pid_t manager = startManager(listener, path);
    listener.reset();

    struct sigaction forward {};
    forward.sa_handler = forwardSignal;
    sigemptyset(&forward.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(signal, &forward, nullptr);
    }
    const pid_t command = startCommand(argv + first, path);
    gCommandPid = command;
    const int status = command > 0 ? waitForExit(command) : 1;

    if (manager > 0) {
        stopManager(manager);
    }
    removeFolder(folder);
    return status;
}
