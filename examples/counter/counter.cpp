// Counter objects, each alive while some process holds it, handed out and passed on:
//   counter-factory         registers "counter-factory", a counter whose spawn() answers new ones
//   counter-client watcher  registers "counter-watcher", which counts on each counter it is given
//   counter-client          takes a new counter, counts, and hands it to counter-watcher
#include <quorlin/service.h>
#include <quorlin/service_manager.h>
#include <unistd.h>
#include <atomic>

#include "ICounterWatcher.h"
#include "ISharedCounter.h"

using namespace quorlin;

struct Counter : example::ISharedCounterService {
    std::atomic<int32_t> mTotal{0};
    status_t add(int32_t delta, int32_t* total) override {
        *total = mTotal += delta;
        return OK;
    }
    status_t spawn(sp<IBinder>* counter) override {
        *counter = sp<Counter>::make();
        return OK;
    }
};

struct Notice : DeathRecipient {
    Notice(const char* name, sp<IBinder> held) : who(name), counter(std::move(held)) {}
    void binderDied(const sp<IBinder>& /*counter*/) override {
        dprintf(STDOUT_FILENO, "%s: the counter's service died\n", who);
        _exit(0);  // this process's work is done
    }
    const char* who;
    sp<IBinder> counter;  // held, as a link lasts as long as its reference
};

// Adds one, prints the count, and has the counter's death end this process.
status_t countOn(const char* who, const sp<IBinder>& counter) {
    int32_t total = 0;
    if (example::ISharedCounterProxy(counter).add(1, &total) != OK) {
        return BAD_VALUE;
    }
    dprintf(STDOUT_FILENO, "%s: count %d\n", who, total);
    return counter->linkToDeath(sp<Notice>::make(who, counter));
}

struct Watcher : example::ICounterWatcherService {
    status_t watch(const sp<IBinder>& counter) override { return countOn("watcher", counter); }
};

int serve(const char* name, const sp<Service>& service) {
    ServiceHost host;
    const bool registered = host.connect() == OK && host.addService(String16(name), service) == OK;
    return registered && host.serve() == OK ? 0 : 1;
}

int main(int argc, char** argv) {
    if (std::string_view(argv[0]).ends_with("counter-factory")) {
        return serve("counter-factory", sp<Counter>::make());
    }
    if (argc > 1 && std::string_view(argv[1]) == "watcher") {
        return serve("counter-watcher", sp<Watcher>::make());
    }
    const sp<ServiceManager> manager = defaultServiceManager();
    const auto find = [&](const char* name) { return manager->findService(String16(name)); };
    sp<IBinder> counter;
    if (manager == nullptr ||
        example::ISharedCounterProxy(find("counter-factory")).spawn(&counter) != OK ||
        countOn("client", counter) != OK ||
        example::ICounterWatcherProxy(find("counter-watcher")).watch(counter) != OK) {
        dprintf(STDERR_FILENO, "counter-client: counter-factory and counter-watcher must run\n");
        return 1;
    }
    pause();  // until the counter's death ends the process
    return 1;
}
