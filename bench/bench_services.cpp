// quorlin-bench-services: registers many echo services from one process, for
// timing list and lookups against a full registry.
//   quorlin-bench-services COUNT [PREFIX]
// Registers PREFIX0000 ... (COUNT names), prints "ready" and serves until
// it is ended by a signal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_echo.h"
#include "ipc_limits.h"
#include "quorlin/service.h"
#include "quorlin/text_output.h"

namespace {

using namespace quorlin;

using bench::Echo;

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        aerr << "Usage: quorlin-bench-services COUNT [PREFIX]" << endl;
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const std::string prefix = argc > 2 ? argv[2] : "svc";
    // One connection holds a bounded number of names, so the names are
    // spread over as many hosts as that takes, each serving on a thread.
    const int perHost = static_cast<int>(ipc::kMaxNamesPerConnection);
    std::vector<std::unique_ptr<ServiceHost>> hosts;
    const sp<Echo> echo = sp<Echo>::make();
    for (int i = 0; i < count; ++i) {
        if (i % perHost == 0) {
            hosts.push_back(std::make_unique<ServiceHost>());
            if (hosts.back()->connect() != OK) {
                aerr << "quorlin-bench-services: no service manager" << endl;
                return 1;
            }
        }
        char name[64];
        std::snprintf(name, sizeof(name), "%s%04d", prefix.c_str(), i);
        if (const status_t status = hosts.back()->addService(String16(name), echo); status != OK) {
            aerr << "quorlin-bench-services: cannot register " << name << ": " << statusName(status)
                 << endl;
            return 1;
        }
    }
    aout << "ready" << endl;
    aout.flush();
    std::vector<std::thread> threads;
    for (auto& host : hosts) {
        threads.emplace_back([&host] { host->serve(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}
