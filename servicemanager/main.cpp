// quorlin-servicemanager: the registry of services, reached at one socket.
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bounded_number.h"
#include "ipc_limits.h"
#include "listen_socket.h"
#include "manager.h"
#include "notify.h"
#include "quorlin/text_output.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;

constexpr char kUsage[] =
    "Usage: quorlin-servicemanager [--socket PATH] [--allow-uid UID]... [--allow UID:PATTERN]...\n"
    "                              [--reserve PATTERN]... [--user-connections N]\n"
    "                              [--user-descriptors N] [--user-queued-bytes N]\n"
    "                              [--user-names N] [--idle-timeout SECONDS]\n"
    "       quorlin-servicemanager -h|--help|--version\n"
    "Listens at PATH (default: $QUORLIN_SERVICE_MANAGER, else "
    "/run/quorlin/servicemanager.sock).\n"
    "Root and this process's own user may register any name; --allow-uid UID any name\n"
    "but root's; --allow UID:PATTERN the names that match the glob PATTERN.\n"
    "Ranges: UID 0 to 4294967294; --user-connections 1 to 8192 (default 256);\n"
    "--user-descriptors 1 to 65536 (default 64); --user-queued-bytes 1 to 1073741824\n"
    "(default 1048576); --user-names 1 to 1048576 (default 1024); --idle-timeout\n"
    "0 (never) to 31536000 (default 60).\n";

constexpr long kDefaultIdleSeconds = 60;

struct CommandLine {
    std::string socketPath = ipc::serviceManagerPath();
    manager::ManagerOptions options;
};

// The options that take a number, each with the range it accepts: a quota
// of 0 would shut a user out or stall its lookups for good, so quotas start
// at 1; their ceilings are past any use, and each fits the type it goes in.
struct NumericOption {
    const char* word;
    uint64_t min;
    uint64_t max;
    void (*apply)(uint64_t value, manager::ManagerOptions* options);
};

constexpr NumericOption kNumericOptions[] = {
    {"--user-connections", 1, ipc::kMaxManagerConnections,
     [](uint64_t value, manager::ManagerOptions* options) {
         options->userQuotas.connections = value;
     }},
    {"--user-descriptors", 1, 65536,
     [](uint64_t value, manager::ManagerOptions* options) {
         options->userQuotas.descriptors = value;
     }},
    {"--user-queued-bytes", 1, uint64_t{1} << 30,
     [](uint64_t value, manager::ManagerOptions* options) {
         options->userQuotas.queuedBytes = value;
     }},
    {"--user-names", 1, 1048576,
     [](uint64_t value, manager::ManagerOptions* options) { options->userQuotas.names = value; }},
    // A year; 0: never.
    {"--idle-timeout", 0, 365 * 24 * 60 * 60,
     [](uint64_t value, manager::ManagerOptions* options) {
         options->idleTimeout = std::chrono::seconds(value);
     }},
};

const NumericOption* findNumericOption(const std::string& word) {
    for (const NumericOption& option : kNumericOptions) {
        if (word == option.word) {
            return &option;
        }
    }
    return nullptr;
}

// Applies one option that takes a value; false when the value is wrong.
bool applyOption(const std::string& word, const char* value, CommandLine* line) {
    manager::ManagerOptions& options = line->options;
    manager::AllowRule rule;
    if (word == "--socket") {
        line->socketPath = value;
        return !line->socketPath.empty();
    }
    if (word == "--allow-uid" || word == "--allow") {
        if (!manager::parseAllowRule(value, word == "--allow", &rule)) {
            return false;
        }
        options.allowRules.push_back(rule);
        return true;
    }
    if (word == "--reserve") {
        options.reservedNames.emplace_back(value);
        return value[0] != '\0';
    }
    const NumericOption* numeric = findNumericOption(word);
    uint64_t number = 0;
    if (numeric == nullptr ||
        !ipc::parseBoundedNumber(value, numeric->min, numeric->max, &number)) {
        return false;
    }
    numeric->apply(number, &options);
    return true;
}

bool takesValue(const std::string& word) {
    static const char* const kOptions[] = {"--socket", "--allow-uid", "--allow", "--reserve"};
    for (const char* option : kOptions) {
        if (word == option) {
            return true;
        }
    }
    return findNumericOption(word) != nullptr;
}

// Returns 0 to go on, or the exit status to end with.
int parseCommandLine(int argc, char* argv[], CommandLine* line) {
    line->options.idleTimeout = std::chrono::seconds(kDefaultIdleSeconds);
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            aout << kUsage;
            return -1;
        }
        if (word == "--version") {
            aout << "quorlin-servicemanager " << QUORLIN_VERSION << endl;
            return -1;
        }
        if (!takesValue(word)) {
            aerr << "quorlin-servicemanager: unknown argument " << word << endl << kUsage;
            return 2;
        }
        if (i + 1 >= argc) {
            aerr << "quorlin-servicemanager: " << word << " needs a value" << endl << kUsage;
            return 2;
        }
        if (!applyOption(word, argv[++i], line)) {
            aerr << "quorlin-servicemanager: bad value for " << word << ": " << argv[i] << endl;
            return 2;
        }
    }
    return 0;
}

// Lifts the descriptor limit to its ceiling and sizes the connection limit
// to it, keeping room for connections in flight to services.
size_t prepareDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const size_t available = limit.rlim_cur == RLIM_INFINITY ? ipc::kMaxManagerConnections
                                                             : static_cast<size_t>(limit.rlim_cur);
    return std::max<size_t>(1, std::min(ipc::kMaxManagerConnections, available / 2));
}

// The kernel refuses every send that carries descriptors once the
// manager's user has more in flight than the manager's descriptor limit;
// the manager stops passing a little short of it.
size_t descriptorsInFlightBudget() {
    constexpr size_t kMargin = 32;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    const size_t available = static_cast<size_t>(limit.rlim_cur);
    return available > 2 * kMargin ? available - kMargin : available / 2;
}

// The allocator's per-thread cache holds on to blocks freed last, scattered
// over the heap where departed peers' memory was, so those pages could not
// be given back once a burst of peers was over. The manager runs without
// that cache; the C library reads the setting only as a program starts,
// hence one exec of itself. A setting the user made is left as it is.
void startWithoutAllocatorCache(char* argv[]) {
    if (std::getenv("GLIBC_TUNABLES") != nullptr) {
        return;
    }
    setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    execv("/proc/self/exe", argv);
    unsetenv("GLIBC_TUNABLES");  // no exec: run as we are
}

}  // namespace

int main(int argc, char* argv[]) {
    startWithoutAllocatorCache(argv);
    std::signal(SIGPIPE, SIG_IGN);
    CommandLine line;
    if (const int status = parseCommandLine(argc, argv, &line); status != 0) {
        return status < 0 ? 0 : status;
    }

    // Termination is read from a descriptor in the loop, so that it is
    // handled between two requests and never in the middle of one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    ipc::UniqueFd stop(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!stop.valid()) {
        aerr << "quorlin-servicemanager: cannot watch for SIGTERM and SIGINT: "
             << std::strerror(errno) << endl;
        return 1;
    }

    manager::ListenSocket listener;
    std::string error;
    bool passed = false;
    if (!manager::adoptPassedSocket(&listener, &passed, &error) ||
        (!passed && !manager::listenAt(line.socketPath, &listener, &error))) {
        aerr << "quorlin-servicemanager: " << error << endl;
        return 1;
    }

    manager::ManagerOptions options = line.options;
    options.ownUid = geteuid();
    options.maxConnections = prepareDescriptorLimit();
    options.maxDescriptorsInFlight = descriptorsInFlightBudget();
    options.logFd = STDERR_FILENO;
    options.namesPath = manager::keptNamesPath(listener);
    if (options.namesPath.empty()) {
        aerr << "quorlin-servicemanager: the passed socket has no path: root's names are not kept "
                "across restarts"
             << endl;
    }
    {
        manager::Manager manager(std::move(listener.socket), options);
        // The failure that stopped it, not the loop's status alone: the
        // loop may be fine and the stop signals' watch be what failed.
        status_t status = manager.status();
        if (status == OK) {
            status = manager.watchStop(stop.get());
        }
        if (status != OK) {
            aerr << "quorlin-servicemanager: cannot start the event loop: " << statusName(status)
                 << endl;
            return 1;
        }
        ipc::notifyReady();
        while (manager.pollOnce(-1)) {
        }
    }
    manager::removeSocketFile(listener);
    return 0;
}
