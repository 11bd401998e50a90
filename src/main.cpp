// quorlin: list, check and call the services of the platform.
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include "entry.h"
#include "quorlin/ipc.h"
#include "unix_socket.h"

namespace {

// A standard descriptor that was closed (quorlin list >&-) would be taken
// by the next one opened, the manager's socket, and the tool's output would
// go to the manager. A descriptor opened for reading holds the place:
// writes to it fail with EBADF, which the tool reports as a write error.
void holdClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int held = open("/dev/null", O_RDONLY);
            if (held != fd && held >= 0) {
                close(held);  // a lower one was free: never expected, as they fill in order
            }
        }
    }
}

// A listener at the manager's path that is run by a user nobody trusts is
// named: whoever bound the path first would otherwise pass for a manager
// that is simply not running.
std::string explainNoManager() {
    const std::string path = quorlin::ipc::serviceManagerPath();
    quorlin::sp<quorlin::SocketServiceManager> manager;
    uid_t impostor = static_cast<uid_t>(-1);
    if (quorlin::SocketServiceManager::connect(path, &manager, &impostor) !=
            quorlin::PERMISSION_DENIED ||
        impostor == static_cast<uid_t>(-1)) {
        return "";
    }
    return "the service manager at " + path + " runs as uid " + std::to_string(impostor) +
           ", which is not trusted";
}

}  // namespace

int main(int argc, char* argv[]) {
    holdClosedStandardDescriptors();
    // A reader that goes away (quorlin list | head -1) or a service that
    // closes its end must give an error, not kill the tool.
    std::signal(SIGPIPE, SIG_IGN);
    // The tool waits for one answer at a time and does nothing else: reading
    // for it without sleeping spares the wake of this CPU for each of its
    // three answers, a tenth of a call on a virtual machine's idle CPUs.
    // Answers that take longer are waited for asleep.
    quorlin::setReplySpin(std::chrono::microseconds(500));
    return quorlin::tool::runQuorlin(argc, argv, explainNoManager);
}
