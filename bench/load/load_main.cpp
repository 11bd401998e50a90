// quorlin-load [--clients N] [--services N] [--workers N] [--seconds S]
//              [--calls N] [--mix-seconds S] [--bin FOLDER]
// Starts a private manager, runs the churn (clients and services coming and
// going, with faults in its second half), the soak (many calls) and the mix
// (callbacks, references passed on, one-way bursts, chains), prints the
// figures, and exits 1 when any check failed or a bound was missed.
// quorlin-load --mix-service a|b is one of the mix's services, which the
// run starts itself.
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "load.h"
#include "raw_peer.h"

namespace {

using namespace quorlin;
using namespace quorlin::load;
using namespace std::chrono_literals;

// How far the manager's memory may stay above where it started once every
// peer has gone.
constexpr double kResidentSlack = 0.10;

std::string ownFolder() {
    char path[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof(path) - 1);
    const std::string self(path, size > 0 ? static_cast<size_t>(size) : 0);
    return self.substr(0, self.rfind('/'));
}

bool parseOptions(int argc, char* argv[], Options* options) {
    options->binFolder = ownFolder();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string word = argv[i];
        const char* value = argv[i + 1];
        const size_t number = std::strtoul(value, nullptr, 10);
        if (word == "--clients") {
            options->clients = number;
        } else if (word == "--services") {
            options->services = number;
        } else if (word == "--workers") {
            options->workers = number;
        } else if (word == "--seconds") {
            options->churnSeconds = std::chrono::seconds(number);
        } else if (word == "--calls") {
            options->calls = number;
        } else if (word == "--mix-seconds") {
            options->mixSeconds = std::chrono::seconds(number);
        } else if (word == "--bin") {
            options->binFolder = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options->clients > 0 && options->services > 0 && options->workers > 0 &&
           options->churnSeconds.count() >= 2 && options->mixSeconds.count() >= 1;
}

// Room for every client, its calls and the services' ends, within the hard limit.
void raiseDescriptorLimit(size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The manager's usage once it has let go of everyone: waits for its
// descriptors to come back to `baseline`, up to a bound, and for it to
// have been idle long enough to give memory back.
Usage settledUsage(pid_t manager, const Usage& baseline) {
    Usage usage = usageOf(manager);
    for (int tries = 0; tries < 100 && usage.descriptors != baseline.descriptors; ++tries) {
        std::this_thread::sleep_for(50ms);
        usage = usageOf(manager);
    }
    std::this_thread::sleep_for(1s);
    return usageOf(manager);
}

double growth(size_t before, size_t after) {
    return before == 0 ? 0
                       : (static_cast<double>(after) - static_cast<double>(before)) /
                             static_cast<double>(before);
}

void printUsage(const char* what, const Usage& before, const Usage& after) {
    std::printf(
        "%-34s %zu -> %zu descriptors, %zu -> %zu kB resident (%+.1f%%; "
        "anonymous %zu -> %zu kB)\n",
        what, before.descriptors, after.descriptors, before.residentKb, after.residentKb,
        100 * growth(before.residentKb, after.residentKb), before.anonymousKb, after.anonymousKb);
}

// Has the manager run every kind of request once, so that its baseline is
// that of a manager in service rather than one that has not yet loaded the
// code for a request.
void warmUp(const Platform& platform) {
    testing::RawPeer service(platform.socketPath);
    testing::RawPeer client(platform.socketPath);
    service.registerName("load.warmup");
    ipc::Frame frame;
    for (const ipc::FrameType type : {ipc::FrameType::kLookup, ipc::FrameType::kList}) {
        client.send(testing::nameRequest(type, "load.warmup"));
        client.receive(&frame, 5s);
    }
    testing::RawPeer bad(platform.socketPath);
    bad.send(testing::frameBytes(99, {}));
    bad.closedByOtherEnd(5s);
}

// Prints the mix's figures; answers how many checks it broke.
uint64_t printMix(const MixResult& mix) {
    std::printf("mix: %.1f s of calls from %zu threads, to two services of %zu handlers each\n",
                mix.seconds, mix.clientThreads, mix.handlersPerService);
    uint64_t broken = 0;
    for (const auto& [name, count] : mix.tally.all()) {
        std::printf("  %-56s %llu\n", name.c_str(), static_cast<unsigned long long>(count));
        broken += name.rfind("broken: ", 0) == 0 ? count : 0;
    }
    printUsage("mix: service a:", mix.serviceABefore, mix.serviceAAfter);
    printUsage("mix: service b:", mix.serviceBBefore, mix.serviceBAfter);
    printUsage("mix: caller (this process):", mix.clientBefore, mix.clientAfter);
    std::printf("mix: counters left for dropped references: %d\n", mix.countersLeft);
    return broken;
}

bool mixKeptItsBounds(const MixResult& mix) {
    const auto kept = [](const Usage& before, const Usage& after) {
        return after.descriptors <= before.descriptors + kMixDescriptorSlack &&
               growth(before.residentKb, after.residentKb) <= kResidentSlack;
    };
    return kept(mix.serviceABefore, mix.serviceAAfter) &&
           kept(mix.serviceBBefore, mix.serviceBAfter) && kept(mix.clientBefore, mix.clientAfter);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    // A line at a time even into a file: a run stopped at its time bound
    // still shows the phase it had reached.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 3 && std::strcmp(argv[1], "--mix-service") == 0) {
        return serveMix(argv[2]);
    }
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "Usage: quorlin-load [--clients N] [--services N] [--workers N] "
                     "[--seconds S] [--calls N] [--mix-seconds S] [--bin FOLDER]\n");
        return 2;
    }
    raiseDescriptorLimit(options.clients * 2 + options.services * 4 + 1024);
    Platform platform;
    if (!startPlatform(options, &platform)) {
        std::fprintf(stderr, "quorlin-load: the manager did not start\n");
        return 1;
    }
    warmUp(platform);
    const Usage baseline = settledUsage(platform.manager.pid(), usageOf(platform.manager.pid()));
    std::printf(
        "quorlin-load: %zu clients, %zu services, %zu workers, %lld s of churn "
        "(the second half with faults), %zu calls\n",
        options.clients, options.services, options.workers,
        static_cast<long long>(options.churnSeconds.count()), options.calls);

    ChurnResult churn;
    runChurn(options, platform, &churn);
    const Usage afterChurn = settledUsage(platform.manager.pid(), baseline);
    std::printf("churn: connections held at once     %zu clients + %zu services\n",
                churn.connectionsHeld, options.services);
    std::printf("churn: manager peak                 %zu descriptors, %zu kB resident\n",
                churn.peakManagerDescriptors, churn.peakManagerResidentKb);
    std::printf("churn: lookup+call per second       %.0f without faults, %.0f with faults\n",
                churn.operationsPerSecond, churn.operationsPerSecondWithFaults);
    std::printf("churn: faults survived              %llu\n",
                static_cast<unsigned long long>(churn.faultsSurvived));
    uint64_t broken = 0;
    for (const auto& [name, count] : churn.tally.all()) {
        std::printf("  %-56s %llu\n", name.c_str(), static_cast<unsigned long long>(count));
        broken += name.rfind("broken: ", 0) == 0 ? count : 0;
    }
    printUsage("manager, baseline -> after churn:", baseline, afterChurn);

    SoakResult soak;
    runSoak(options, platform, &soak);
    MixResult mix;
    runMix(options, platform, &mix);
    const Usage afterAll = settledUsage(platform.manager.pid(), baseline);
    std::printf("soak: %llu calls, %llu wrong replies, %llu failed, %.0f calls per second\n",
                static_cast<unsigned long long>(soak.calls),
                static_cast<unsigned long long>(soak.wrongReplies),
                static_cast<unsigned long long>(soak.failedCalls), soak.callsPerSecond);
    printUsage("soak: caller (this process):", soak.clientBefore, soak.clientAfter);
    printUsage("soak: service:", soak.serviceBefore, soak.serviceAfter);
    printUsage("soak: manager:", soak.managerBefore, soak.managerAfter);
    const uint64_t brokenInMix = printMix(mix);
    printUsage("manager, baseline -> after all:", baseline, afterAll);

    std::vector<std::string> missed;
    if (broken > 0) {
        missed.push_back(std::to_string(broken) + " broken checks in the churn");
    }
    if (brokenInMix > 0) {
        missed.push_back(std::to_string(brokenInMix) + " broken checks in the mix");
    }
    if (!mix.servicesRunning) {
        missed.push_back("a service of the mix crashed");
    }
    if (mix.countersLeft != 0 || !mixKeptItsBounds(mix)) {
        missed.push_back("the mix's processes kept descriptors, objects or memory");
    }
    if (afterChurn.descriptors != baseline.descriptors ||
        afterAll.descriptors != baseline.descriptors) {
        missed.push_back("the manager's descriptors did not return to their baseline");
    }
    if (growth(baseline.residentKb, afterChurn.residentKb) > kResidentSlack ||
        growth(baseline.residentKb, afterAll.residentKb) > kResidentSlack) {
        missed.push_back("the manager's memory stayed over 10% above its baseline");
    }
    if (soak.wrongReplies > 0 || soak.failedCalls > 0) {
        missed.push_back("soak calls failed or were answered wrong");
    }
    if (soak.clientAfter.descriptors != soak.clientBefore.descriptors ||
        soak.serviceAfter.descriptors != soak.serviceBefore.descriptors ||
        soak.managerAfter.descriptors != soak.managerBefore.descriptors) {
        missed.push_back("descriptors grew during the soak");
    }
    if (growth(soak.clientBefore.residentKb, soak.clientAfter.residentKb) > kResidentSlack ||
        growth(soak.serviceBefore.residentKb, soak.serviceAfter.residentKb) > kResidentSlack ||
        growth(soak.managerBefore.residentKb, soak.managerAfter.residentKb) > kResidentSlack) {
        missed.push_back("memory grew over 10% during the soak");
    }
    platform.manager.kill(SIGTERM);
    platform.manager.wait(5s);
    std::filesystem::remove_all(platform.folder);
    for (const std::string& reason : missed) {
        std::printf("missed: %s\n", reason.c_str());
    }
    std::printf("lost: %s\n",
                broken == 0 && brokenInMix == 0 && soak.wrongReplies == 0 && soak.failedCalls == 0
                    ? "nothing"
                    : "see the broken checks above");
    std::printf("load: %s\n", missed.empty() ? "PASS" : "FAIL");
    return missed.empty() ? 0 : 1;
}
