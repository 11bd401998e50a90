// quorlin-bridge: carries a host's manager and the connections made through
// it over a byte stream, so that a session elsewhere can reach them.
#include <sys/resource.h>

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
    return line.stdio ? runManagerSide(line) : runListeningSide(line);
}
