// quorlin-echo: a sample service that answers every call with what it got.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bounded_number.h"
#include "quorlin/service.h"
#include "quorlin/text_output.h"

namespace {

using namespace quorlin;

// The ranges listed here must match kMaxDelayMs and kMaxThreads.
constexpr char kUsage[] =
    "Usage: quorlin-echo [--daemon] [--fail-query] [--exit-on-call] [--delay-ms N] [--threads N]\n"
    "                    [--] NAME [INTERFACE]\n"
    "       quorlin-echo -h|--help|--version\n"
    "Ranges: --delay-ms 0 to 3600000 (default 0); --threads 1 to 64 (default 8).\n";
// An hour: longer than any test waits, short enough to be a number of milliseconds.
constexpr uint32_t kMaxDelayMs = 60 * 60 * 1000;
// The upper bound parseOptions accepts for --threads.
constexpr uint32_t kMaxThreads = 64;

// parseOptions fills this in; any option that is not given keeps the default shown.
struct Options {
    bool daemon = false;
    bool failQuery = false;
    bool exitOnCall = false;
    std::chrono::milliseconds delay{0};
    size_t threads = kDefaultMaxServiceThreads;
    std::string name;
    std::string interface = "quorlin.IEcho";
};

// Replies with the code as an int32, then every entry it was sent, in order.
class EchoService : public Service {
  public:
    // Copies the flags it needs, so onTransaction never touches Options.
    explicit EchoService(const Options& options)
        : Service(String16(options.interface.data(), options.interface.size())),
          mFailQuery(options.failQuery),
          mExitOnCall(options.exitOnCall),
          mDelay(options.delay) {}

    // With code 7 and data holding the int32 5, the reply is int32 7, then 5. The delay runs
    // before the reply is written, on the thread serving the call.
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/,
                           const CallerIdentity& /*caller*/) override {
        if (mExitOnCall) {
            // _exit skips destructors and atexit handlers, so the caller is left with no reply.
            _exit(0);  // a service that dies in the middle of a call
        }
        // A slow service: callers wait, and can be left mid-call when it dies.
        std::this_thread::sleep_for(mDelay);
        reply->writeInt32(static_cast<int32_t>(code));
        reply->appendFrom(data);
        return OK;
    }

    // With --fail-query, the interface query fails with UNKNOWN_TRANSACTION; otherwise the base
    // class answers it.
    status_t onInterfaceQuery(Parcel* reply, const CallerIdentity& caller) override {
        return mFailQuery ? UNKNOWN_TRANSACTION : Service::onInterfaceQuery(reply, caller);
    }

  private:
    bool mFailQuery;
    bool mExitOnCall;
    std::chrono::milliseconds mDelay;
};

// Returns 0 to go on, or the exit status to end with (-1 for 0).
int parseOptions(int argc, char* argv[], Options* options) {
    // Words that are not options, in order: the name first, then an optional interface.
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // "-h" is the one word with a single dash that is not a name: a
        // service called "-h" is registered after "--".
        if (optionsEnded || (word.rfind("--", 0) != 0 && word != "-h")) {
            positional.push_back(word);
        } else if (word == "--") {
            optionsEnded = true;
        } else if (word == "--daemon") {
            options->daemon = true;
        } else if (word == "--fail-query") {
            options->failQuery = true;
        } else if (word == "--exit-on-call") {
            options->exitOnCall = true;
        } else if (word == "--delay-ms") {
            uint64_t delay = 0;
            // The i + 1 check comes before ++i, so a trailing --delay-ms with no value is refused
            // rather than read past argv.
            if (i + 1 >= argc || !ipc::parseBoundedNumber(argv[++i], 0, kMaxDelayMs, &delay)) {
                aerr << "quorlin-echo: --delay-ms needs a number of milliseconds up to "
                     << kMaxDelayMs << endl;
                return 2;
            }
            options->delay = std::chrono::milliseconds(delay);
        } else if (word == "--threads") {
            uint64_t threads = 0;
            if (i + 1 >= argc || !ipc::parseBoundedNumber(argv[++i], 1, kMaxThreads, &threads)) {
                aerr << "quorlin-echo: --threads needs a number from 1 to " << kMaxThreads << endl;
                return 2;
            }
            options->threads = threads;
        } else if (word == "--help" || word == "-h") {
            aout << kUsage;
            // -1 asks main to exit with status 0 after the help has been printed.
            return -1;
        } else if (word == "--version") {
            aout << "quorlin-echo " << QUORLIN_VERSION << endl;
            return -1;
        } else {
            aerr << "quorlin-echo: unknown option " << word << endl << kUsage;
            return 2;
        }
    }
    if (positional.empty()) {
        aerr << "quorlin-echo: no service name given" << endl << kUsage;
        return 2;
    }
    // Only the first extra word is named in the message.
    if (positional.size() > 2) {
        aerr << "quorlin-echo: one word too many: " << positional[2] << endl << kUsage;
        return 2;
    }
    options->name = positional[0];
    if (positional.size() == 2) {
        options->interface = positional[1];
    }
    return 0;
}

// How far start-up got: the background process reports it to the foreground.
struct StartReport {
    // Tells explainFailure which step the status belongs to.
    int32_t stage;  // 0: connecting, 1: registering
    int32_t status;
};

// Sets the thread limit before connecting. On success it returns stage 1 with addService's OK, so
// callers test only status.
StartReport startService(ServiceHost& host, const Options& options) {
    host.setMaxThreads(options.threads);
    if (const status_t status = host.connect(); status != OK) {
        return {0, status};
    }
    const String16 name(options.name.data(), options.name.size());
    return {1, host.addService(name, sp<EchoService>::make(options))};
}

// Every failure, at either stage, ends with status 1.
int explainFailure(const StartReport& report, const Options& options) {
    if (report.stage == 0) {
        aerr << "quorlin-echo: no service manager answers: " << statusName(report.status) << endl;
    } else {
        aerr << "quorlin-echo: cannot register " << options.name << ": "
             << statusName(report.status) << endl;
    }
    return 1;
}

int runInForeground(const Options& options) {
    ServiceHost host;
    const StartReport report = startService(host, options);
    if (report.status != OK) {
        return explainFailure(report, options);
    }
    // serve returns only when serving stops, and any return is reported as a failure.
    const status_t status = host.serve();
    aerr << "quorlin-echo: stopped serving " << options.name << ": " << statusName(status) << endl;
    return 1;
}

// Points standard input, output and error at /dev/null. The descriptor is closed only when it
// landed above 2, because closing 0, 1 or 2 would undo one of the dup2 calls.
void detachStandardStreams() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) {
        close(null);
    }
}

// The background process registers, tells the foreground how that went,
// and serves; the foreground prints its PID once the name is registered.
int runAsDaemon(const Options& options) {
    // Carries one StartReport from the background process to the foreground.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        aerr << "quorlin-echo: cannot create a pipe: " << std::strerror(errno) << endl;
        return 1;
    }
    // Output still buffered at fork would otherwise be written by both processes.
    aout.flush();
    aerr.flush();
    const pid_t child = fork();
    if (child < 0) {
        aerr << "quorlin-echo: cannot fork: " << std::strerror(errno) << endl;
        return 1;
    }
    if (child == 0) {
        close(report[0]);
        // A new session, so the background process no longer belongs to the terminal's session.
        setsid();
        detachStandardStreams();
        ServiceHost host;
        const StartReport result = startService(host, options);
        [[maybe_unused]] const ssize_t written = write(report[1], &result, sizeof(result));
        // Closed before serving, so the foreground's read returns at once.
        close(report[1]);
        _exit(result.status == OK && host.serve() == OK ? 0 : 1);
    }
    close(report[1]);
    StartReport result{};
    ssize_t got;
    // Retried only when a signal interrupts the read.
    do {
        got = read(report[0], &result, sizeof(result));
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    // If the child ends without writing, its end of the pipe closes and read returns 0, which
    // lands here.
    if (got != static_cast<ssize_t>(sizeof(result))) {
        aerr << "quorlin-echo: the background process ended before registering" << endl;
        return 1;
    }
    if (result.status != OK) {
        // Reaps the child, which exits after its failed start.
        waitpid(child, nullptr, 0);
        return explainFailure(result, options);
    }
    // The PID is printed only after the name is registered; the child goes on serving.
    aout << static_cast<int32_t>(child) << endl;
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Writes to a reader that has gone away then fail instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (const int status = parseOptions(argc, argv, &options); status != 0) {
        // Maps parseOptions' -1 to a successful exit and passes on any other status.
        return status < 0 ? 0 : status;
    }
    return options.daemon ? runAsDaemon(options) : runInForeground(options);
}
