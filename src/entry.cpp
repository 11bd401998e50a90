// The tool's entry: one pass from the service manager to the exit status.
#include "entry.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call_command.h"
#include "quorlin/text_output.h"
#include "read_commands.h"

namespace quorlin::tool {

namespace {

constexpr char kUsage[] =
    "Usage: quorlin [-h|-?]\n"
    "       quorlin list\n"
    "       quorlin check SERVICE\n"
    "       quorlin call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Options come only before the command word ("+"), so that "call alpha -1"
// and "i32 -5" reach the command. Any option asks for the usage text; a
// letter the tool does not know is also a wrong command line.
void readOptions(Invocation& run) {
    optind = 0;  // a full reset of the parser, so that the entry can run again
    // getopt returns '?' for -? and for a letter it does not know alike, and
    // its optopt is not reset between calls; the letter it read tells them
    // apart. No option takes an argument, so each call reads the next letter.
    int word = 1;
    int letter = 1;
    while (getopt(run.argc, run.argv, "+h?") != -1) {
        const char given = run.argv[word][letter];
        if (run.argv[word][++letter] == '\0') {
            ++word;
            letter = 1;
        }
        run.showUsage = true;
        if (given != 'h' && given != '?') {
            run.failCommandLine();
        }
    }
    run.cursor = optind;
}

void dispatchCommand(Invocation& run) {
    if (!run.hasWord() || run.showUsage) {
        printUsage();
        return;
    }
    const char* command = run.argv[run.cursor];
    if (std::strcmp(command, "check") == 0) {
        runCheck(run);
    } else if (std::strcmp(command, "list") == 0) {
        runList(run);
    } else if (std::strcmp(command, "call") == 0) {
        runCall(run);
    } else {
        run.failCommandLine();
        aerr << "quorlin: Unknown command " << command << endl;
        printUsage();
    }
}

// Output that was lost is a failure of the run, named where it can still
// be read. A reader that went away (quorlin list | head -1) took all it
// wanted: that is no failure.
int32_t checkWrites(int32_t exitStatus) {
    for (const TextOutput* stream : {&aout, &aerr}) {
        const int error = stream->writeError();
        if (error != 0 && error != EPIPE) {
            aerr << "quorlin: write error: " << std::strerror(error) << endl;
            return kExitWriteError;
        }
    }
    return exitStatus;
}

// $QUORLIN_TIMEOUT in seconds, decimals allowed; unset, empty or 0 means
// no bound. False for anything else that is not a number of seconds.
bool readTimeout(Invocation& run) {
    const char* text = std::getenv("QUORLIN_TIMEOUT");
    if (text == nullptr || text[0] == '\0') {
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text, &end);
    // A day is longer than anyone waits on purpose, and keeps the
    // milliseconds well inside their range.
    const bool unsigned_ = std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.';
    if (errno != 0 || end == text || *end != '\0' || !unsigned_ || !(seconds >= 0) ||
        seconds > 86400) {
        return false;
    }
    const auto bound = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
    run.timeout = bound.count() == 0 ? kNoTimeout : bound;
    return true;
}

}  // namespace

void Invocation::failManager(status_t status) {
    exitStatus = kExitManagerFailed;
    aerr << "quorlin: Service manager failed: " << statusName(status) << endl;
}

void printUsage() {
    aout.writeText(kUsage, sizeof(kUsage) - 1);
}

int32_t runQuorlin(int argc, char* argv[], ManagerExplanation explainNoManager) {
    Invocation run;
    run.argc = argc;
    run.argv = argv;
    run.serviceManager = defaultServiceManager();
    std::fflush(stdout);
    aout.flush();
    if (run.serviceManager == nullptr) {
        run.exitStatus = kExitNoServiceManager;
        aerr << "quorlin: Unable to get default service manager!" << endl;
        if (const std::string why = explainNoManager ? explainNoManager() : ""; !why.empty()) {
            aerr << "quorlin: " << why << endl;
        }
    } else if (!readTimeout(run)) {
        run.failCommandLine();
        aerr << "quorlin: invalid QUORLIN_TIMEOUT: " << std::getenv("QUORLIN_TIMEOUT") << endl;
    } else {
        readOptions(run);
        dispatchCommand(run);
    }
    run.serviceManager.clear();
    aout.flush();
    return checkWrites(run.exitStatus);
}

}  // namespace quorlin::tool
