// The round trip of a 64-byte message through a command's stdin and stdout:
// with `ssh ... cat`, the floor that a call over SSH is compared with.
//   quorlin-bench-ssh-round-trip [--rounds N] [--warmup N] -- COMMAND...
//   quorlin-bench-ssh-round-trip [--rounds N] [--warmup N] --private-sshd
//   quorlin-bench-ssh-round-trip --serve PROGRAM...
// Prints the median in microseconds. --private-sshd starts the tests' own
// sshd on 127.0.0.1 and measures `ssh ... cat` through it. --serve starts
// that sshd for other benchmarks: it copies each PROGRAM where the server's
// user may run it, prints the ssh command line, each copy's path and
// "ready", one per line, and serves until its standard input ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ssh_server.h"
#include "whole_io.h"

namespace {

constexpr size_t kMessageSize = 64;
// A round trip that takes this long means the command stopped answering.
constexpr int kReadTimeoutMs = 10000;

struct Options {
    long rounds = 2000;
    long warmup = 200;
    bool privateServer = false;
    bool serve = false;
    std::vector<std::string> command;  // or, to serve, the programs
};

struct Child {
    pid_t pid = -1;
    int in = -1;   // the command's stdin
    int out = -1;  // the command's stdout
};

bool parseCount(const char* text, long* count) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0) {
        return false;
    }
    *count = value;
    return true;
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            options->command.assign(argv + i + 1, argv + argc);
            return !options->command.empty() && !options->privateServer;
        }
        if (word == "--serve") {
            options->serve = true;
            options->command.assign(argv + i + 1, argv + argc);
            return true;
        }
        if (word == "--private-sshd") {
            options->privateServer = true;
        } else if ((word == "--rounds" || word == "--warmup") && i + 1 < argc) {
            if (!parseCount(argv[++i], word == "--rounds" ? &options->rounds : &options->warmup)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return options->privateServer;
}

bool spawn(const std::vector<std::string>& command, Child* child) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return false;
    }
    *child = {pid, toChild[1], fromChild[0]};
    return true;
}

// The echo may come back in pieces: a round trip ends with its last byte.
bool readAll(int fd, char* data, size_t size) {
    while (size > 0) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, kReadTimeoutMs) != 1) {
            return false;
        }
        const ssize_t got = read(fd, data, size);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool roundTrip(const Child& child, std::chrono::nanoseconds* took) {
    char message[kMessageSize];
    std::memset(message, 'q', sizeof(message));
    char echoed[kMessageSize];
    const auto start = std::chrono::steady_clock::now();
    if (!quorlin::bench::writeAll(child.in, message, sizeof(message)) ||
        !readAll(child.out, echoed, sizeof(echoed))) {
        return false;
    }
    *took = std::chrono::steady_clock::now() - start;
    return std::memcmp(message, echoed, sizeof(message)) == 0;
}

bool measureMedian(const Options& options, const std::vector<std::string>& command,
                   double* medianUs) {
    Child child;
    if (!spawn(command, &child)) {
        std::perror("quorlin-bench-ssh-round-trip: cannot start the command");
        return false;
    }
    std::vector<std::chrono::nanoseconds> times(static_cast<size_t>(options.rounds));
    bool ok = true;
    std::chrono::nanoseconds ignored;
    for (long round = 0; ok && round < options.warmup; ++round) {
        ok = roundTrip(child, &ignored);
    }
    for (size_t round = 0; ok && round < times.size(); ++round) {
        ok = roundTrip(child, &times[round]);
    }
    close(child.in);
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (!ok) {
        std::fprintf(stderr, "quorlin-bench-ssh-round-trip: the command did not echo 64 bytes\n");
        return false;
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    *medianUs = static_cast<double>(times[times.size() / 2].count()) / 1000.0;
    return true;
}

int serveUntilStdinEnds(quorlin::testing::SshServer& server,
                        const std::vector<std::string>& programs) {
    std::printf("%s\n", server.sshCommandLine().c_str());
    for (const std::string& program : programs) {
        const std::string copy = server.installForUser(program);
        if (copy.empty()) {
            std::fprintf(stderr, "quorlin-bench-ssh-round-trip: cannot copy %s\n", program.c_str());
            return 1;
        }
        std::printf("%s\n", copy.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char ignored[256];
    while (read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: quorlin-bench-ssh-round-trip [--rounds N] [--warmup N] "
                     "(--private-sshd | -- COMMAND...)\n"
                     "       quorlin-bench-ssh-round-trip --serve PROGRAM...\n");
        return 2;
    }
    quorlin::testing::SshServer server;
    std::vector<std::string> command = options.command;
    if (options.privateServer || options.serve) {
        std::string error;
        if (!quorlin::testing::SshServer::available(&error) || !server.start(&error)) {
            std::fprintf(stderr, "quorlin-bench-ssh-round-trip: %s\n", error.c_str());
            return 1;
        }
        if (options.serve) {
            return serveUntilStdinEnds(server, options.command);
        }
        command = server.sshCommand();
        command.push_back("cat");
    }
    double medianUs = 0;
    if (!measureMedian(options, command, &medianUs)) {
        return 1;
    }
    std::printf("%.1f\n", medianUs);
    return 0;
}
