// quorlin-bench-callers: calls per second from several client processes to
// one service, each process on a connection of its own.
//   quorlin-bench-callers SERVICE PROCESSES SECONDS
// Prints "calls/s: N" for all processes together.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quorlin/ipc.h"
#include "quorlin/text_output.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;
using Clock = std::chrono::steady_clock;

// Calls until the deadline; the count, or -1 when a call failed.
long callUntil(const char* service, Clock::time_point deadline) {
    sp<SocketServiceManager> manager;
    if (SocketServiceManager::connect(ipc::serviceManagerPath(), &manager) != OK) {
        return -1;
    }
    sp<IBinder> binder;
    if (manager->lookupService(String16(service), &binder) != OK) {
        return -1;
    }
    // The request parcel is built once and sent on every call; only the reply parcel is fresh each
    // time.
    Parcel data;
    data.writeInt32(1);
    long calls = 0;
    // A call still in flight when the deadline passes is counted, so a run can last up to one call
    // past it.
    while (Clock::now() < deadline) {
        Parcel reply;
        if (binder->sendTransaction(1, data, &reply, 0) != OK) {
            return -1;
        }
        ++calls;
    }
    return calls;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 4) {
        aerr << "Usage: quorlin-bench-callers SERVICE PROCESSES SECONDS" << endl;
        return 2;
    }
    const int processes = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    // A shared anonymous mapping stays the same memory across fork, so each child's additions
    // reach the parent: slot 0 sums calls, slot 1 counts callers that failed.
    auto* counts = static_cast<std::atomic<long>*>(mmap(nullptr, sizeof(std::atomic<long>) * 2,
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (counts == MAP_FAILED || processes < 1 || seconds <= 0) {
        return 2;
    }
    new (&counts[0]) std::atomic<long>(0);
    new (&counts[1]) std::atomic<long>(0);
    // Taken once before forking, so every child stops at the same moment; 2.5 seconds gives 2500
    // ms.
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            const long calls = callUntil(argv[1], deadline);
            // A failing child adds 1 to slot 1 rather than its -1 to slot 0.
            counts[calls < 0 ? 1 : 0] += calls < 0 ? 1 : calls;
            // _exit skips the atexit handlers and stdio flushing the child inherited from the
            // parent.
            _exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        waitpid(child, nullptr, 0);
    }
    if (counts[1] > 0) {
        aerr << "quorlin-bench-callers: a caller failed" << endl;
        return 1;
    }
    // Divides by the requested span, not a measured one: 10000 calls over 2 seconds prints 5000.
    std::printf("calls/s: %.0f\n", static_cast<double>(counts[0].load()) / seconds);
    return 0;
}
