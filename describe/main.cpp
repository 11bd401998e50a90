// quorlin-describe: prints the interface a service describes, in the
// definition language's normal form.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "quorlin/binder.h"
#include "quorlin/ipc.h"
#include "quorlin/text_output.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;

constexpr char kUsage[] =
    "Usage: quorlin-describe [--] SERVICE\n"
    "       quorlin-describe -h|--help|--version\n"
    "Prints the interface that SERVICE describes, in the definition language.\n";

constexpr int kExitFailed = 10;
constexpr int kExitNoManager = 20;

// A service that takes longer than this to describe itself is not waited
// for: the description is a constant the library answers at once.
constexpr std::chrono::milliseconds kDescribeBound{5000};

int failWith(int status, const std::string& message) {
    aerr << "quorlin-describe: " << message << endl;
    return status;
}

// The service's description; the exit status when there is none to print.
int describe(const std::string& name, std::string* description) {
    sp<SocketServiceManager> manager;
    status_t status = SocketServiceManager::connect(ipc::serviceManagerPath(), &manager);
    sp<IBinder> service;
    if (status == OK) {
        status = manager->lookupService(String16(name.c_str(), name.size()), &service);
    }
    if (status == NAME_NOT_FOUND) {
        return failWith(kExitFailed, "Service " + name + " does not exist");
    }
    if (status != OK) {
        return failWith(kExitNoManager, "Service manager failed: " + statusName(status));
    }
    Parcel reply;
    status = service->sendTransaction(DESCRIBE_CODE, Parcel(), &reply, 0, kDescribeBound);
    if (status == DEAD_OBJECT) {
        return failWith(kExitFailed, "Service " + name + " does not exist");
    }
    if (status != OK || reply.readString8(description) != OK || !reply.atEnd() ||
        description->empty()) {
        return failWith(kExitFailed, name + " does not describe its interface");
    }
    return 0;
}

int run(int argc, char* argv[]) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc == 2 && (first == "-h" || first == "--help")) {
        aout << kUsage;
        return 0;
    }
    if (argc == 2 && first == "--version") {
        aout << "quorlin-describe " << QUORLIN_VERSION << endl;
        return 0;
    }
    // "--" lets a service whose name starts with a dash be described.
    const int nameAt = argc > 1 && first == "--" ? 2 : 1;
    if (argc != nameAt + 1 || (nameAt == 1 && first.rfind("-", 0) == 0)) {
        aerr << "quorlin-describe: give one service name" << endl << kUsage;
        return 2;
    }
    std::string description;
    const int status = describe(argv[nameAt], &description);
    if (status != 0) {
        return status;
    }
    aout << description;
    if (description.back() != '\n') {
        aout << endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // A reader that goes away (quorlin-describe s | head -1) must not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    int status = run(argc, argv);
    aout.flush();
    const int error = aout.writeError();
    if (error != 0 && error != EPIPE) {
        aerr << "quorlin-describe: write error: " << std::strerror(error) << endl;
        status = kExitFailed;
    }
    return status;
}
