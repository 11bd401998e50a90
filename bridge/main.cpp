// quorlin-bridge: carries a host's manager and the connections made through
// it over a byte stream, so that a session elsewhere can reach them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include "notify.h"
#include "quorlin/text_output.h"
#include "relay.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;

constexpr char kUsage[] =
    "Usage: quorlin-bridge --stdio [--socket PATH]\n"
    "       quorlin-bridge --listen PATH\n"
    "       quorlin-bridge -h|--help|--version\n";

struct CommandLine {
    bool stdio = false;
    std::string socketPath;  // --stdio: the manager to reach
    std::string listenPath;  // --listen: the manager socket to serve
};

// -1 to go on, or the exit status to end with.
int parse(int argc, char* argv[], CommandLine* line) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            aout << kUsage;
            return 0;
        }
        if (word == "--version") {
            aout << "quorlin-bridge " << QUORLIN_VERSION << endl;
            return 0;
        }
        if (word == "--stdio") {
            line->stdio = true;
        } else if ((word == "--socket" || word == "--listen") && i + 1 < argc &&
                   argv[i + 1][0] != '\0') {
            (word == "--socket" ? line->socketPath : line->listenPath) = argv[++i];
        } else {
            aerr << "quorlin-bridge: unexpected argument: " << word << endl << kUsage;
            return 2;
        }
    }
    if (line->stdio == !line->listenPath.empty()) {
        aerr << "quorlin-bridge: give --stdio or --listen PATH" << endl << kUsage;
        return 2;
    }
    if (!line->stdio && !line->socketPath.empty()) {
        aerr << "quorlin-bridge: --socket goes with --stdio" << endl << kUsage;
        return 2;
    }
    return -1;
}

// Every channel holds a descriptor: take what the hard limit allows, and
// keep some for the stream, the sockets being passed and the manager.
size_t channelsTheLimitAllows() {
    constexpr size_t kSpare = 64;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return bridge::kMaxChannels;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return bridge::kMaxChannels;
    }
    const size_t available = static_cast<size_t>(limit.rlim_cur);
    return std::min(bridge::kMaxChannels,
                    available > 2 * kSpare ? available - kSpare : available / 2);
}

// The stream's ends are inherited from whoever started the bridge (a
// shell, sshd, a container's exec), and so are their open file
// descriptions: O_NONBLOCK set on one would meet the next program to use
// it as EAGAIN. A pipe or a terminal opened again through /proc/self/fd is
// a description of the bridge's own, put in the inherited one's place: the
// relay may make it non-blocking, and nothing of that outlives the bridge,
// not even a SIGKILL. A socket cannot be opened again, and need not be: the
// relay leaves its flags alone. Anything else, or a system without /proc,
// keeps the inherited description and has its flags put back when the
// bridge ends, by returning or by a signal that ends it.
constexpr int kStreamEnds = 2;                // standard input and output
int gInheritedFlags[kStreamEnds] = {-1, -1};  // to put back; -1: nothing to

void putBackInheritedFlags() {
    for (int fd = 0; fd < kStreamEnds; ++fd) {
        if (gInheritedFlags[fd] >= 0) {
            fcntl(fd, F_SETFL, gInheritedFlags[fd]);
        }
    }
}

extern "C" void putBackAndEnd(int signal) {
    putBackInheritedFlags();
    std::signal(signal, SIG_DFL);
    raise(signal);  // delivered, now by default, once this handler returns
}

// True when `fd` holds a description that the relay may change freely.
bool takeOwnDescription(int fd) {
    struct stat status {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &status) != 0 || flags < 0) {
        return false;
    }
    if (S_ISSOCK(status.st_mode)) {
        return true;
    }
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
        return false;  // a regular file opened again would start at its beginning
    }
    // Not waiting in open(): a pipe's read end would wait for a writer.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = open(path.c_str(), (flags & O_ACCMODE) | O_NONBLOCK | O_NOCTTY);
    if (reopened < 0) {
        return false;
    }
    const bool placed = dup2(reopened, fd) == fd;
    close(reopened);
    return placed;
}

void protectInheritedStreams() {
    bool putBackOnSignal = false;
    for (int fd = 0; fd < kStreamEnds; ++fd) {
        if (!takeOwnDescription(fd)) {
            gInheritedFlags[fd] = fcntl(fd, F_GETFL);
            putBackOnSignal = putBackOnSignal || gInheritedFlags[fd] >= 0;
        }
    }
    if (putBackOnSignal) {
        for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
            std::signal(signal, putBackAndEnd);
        }
    }
}

int runManagerSide(const CommandLine& line) {
    bridge::Relay::Options options;
    options.maxChannels = channelsTheLimitAllows();
    options.role = bridge::Relay::Role::kManagerSide;
    options.managerPath = line.socketPath.empty() ? ipc::serviceManagerPath() : line.socketPath;
    return bridge::Relay(std::move(options)).run();
}

int runListeningSide(const CommandLine& line) {
    bridge::Relay::Options options;
    options.role = bridge::Relay::Role::kListeningSide;
    options.maxChannels = channelsTheLimitAllows();
    if (const int error = ipc::listenUnix(line.listenPath, 0600, &options.listener); error != 0) {
        aerr << "quorlin-bridge: cannot listen at " << line.listenPath << ": "
             << std::strerror(error) << endl;
        return 1;
    }
    options.onReady = [] { ipc::notifyReady(); };
    return bridge::Relay(std::move(options)).run();
}

}  // namespace

int main(int argc, char* argv[]) {
    CommandLine line;
    if (const int status = parse(argc, argv, &line); status >= 0) {
        return status;
    }
    std::signal(SIGPIPE, SIG_IGN);
    protectInheritedStreams();
    const int status = line.stdio ? runManagerSide(line) : runListeningSide(line);
    putBackInheritedFlags();
    return status;
}
