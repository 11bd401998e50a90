// quorlin-bench-alternate: times whole commands by running them in turn,
// one run of each per round, so that a machine whose speed drifts (a
// shared virtual machine) slows every command alike and ratios hold.
//   quorlin-bench-alternate ROUNDS WARMUP -- [NAME=VALUE...] COMMAND [ARG...] [-- ...]
// NAME=VALUE words before a command set its environment, as env(1) would
// but without a process of its own. Prints one line per command: its median,
// mean and minimum in seconds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs one command to its end with its output discarded; its time in seconds.
struct Command {
    std::vector<char*> argv;
    std::vector<std::string> settings;  // NAME=VALUE
    std::vector<char*> environment;
};

// The process's environment with the command's settings put over it.
void prepareEnvironment(Command& command) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        bool replaced = false;
        for (const std::string& setting : command.settings) {
            replaced = replaced || (equals != nullptr &&
                                    setting.compare(0, setting.find('=') + 1, *entry,
                                                    static_cast<size_t>(equals - *entry) + 1) == 0);
        }
        if (!replaced) {
            command.environment.push_back(*entry);
        }
    }
    for (std::string& setting : command.settings) {
        command.environment.push_back(setting.data());
    }
    command.environment.push_back(nullptr);
    command.argv.push_back(nullptr);
}

double timeOnce(Command& command, const posix_spawn_file_actions_t& actions) {
    const std::vector<char*>& argv = command.argv;
    const Clock::time_point start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), command.environment.data()) !=
        0) {
        std::fprintf(stderr, "quorlin-bench-alternate: cannot run %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(
            stderr, "Usage: quorlin-bench-alternate ROUNDS WARMUP -- COMMAND... [-- COMMAND...]\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int warmup = std::atoi(argv[2]);
    std::vector<Command> commands;
    for (int i = 3; i < argc; ++i) {
        Command* current = commands.empty() ? nullptr : &commands.back();
        if (std::strcmp(argv[i], "--") == 0) {
            commands.emplace_back();
        } else if (current->argv.empty() && std::strchr(argv[i], '=') != nullptr) {
            current->settings.push_back(argv[i]);
        } else {
            current->argv.push_back(argv[i]);
        }
    }
    for (Command& command : commands) {
        prepareEnvironment(command);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::vector<double>> times(commands.size());
    for (int round = 0; round < warmup + rounds; ++round) {
        for (size_t i = 0; i < commands.size(); ++i) {
            const double seconds = timeOnce(commands[i], actions);
            if (round >= warmup) {
                times[i].push_back(seconds);
            }
        }
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        std::vector<double>& t = times[i];
        std::sort(t.begin(), t.end());
        double sum = 0;
        for (const double seconds : t) {
            sum += seconds;
        }
        std::printf("%.9f %.9f %.9f\n", t[t.size() / 2], sum / t.size(), t.front());
    }
    return 0;
}
