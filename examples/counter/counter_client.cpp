// counter-client: takes a counter from counter-factory, counts, and hands it
// to a second process that counts on it too; both hear when the factory dies.
//   counter-client watcher   registers "counter-watcher": code 1 takes a counter
//   counter-client           takes a counter and hands it to counter-watcher
#include <quorlin/ipc.h>
#include <quorlin/service.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using namespace quorlin;

// Prints one line when the counter's process is gone, and lets main end.
class Notice : public DeathRecipient {
  public:
    explicit Notice(std::string who) : mWho(std::move(who)) {}

    void binderDied(const sp<IBinder>& /*counter*/) override {
        std::printf("%s: the counter's service died\n", mWho.c_str());
        std::fflush(stdout);
        const std::lock_guard guard(mLock);
        mDied = true;
        mDeath.notify_all();
    }
    void wait() {
        std::unique_lock guard(mLock);
        mDeath.wait(guard, [this] { return mDied; });
    }

  private:
    std::string mWho;
    std::mutex mLock;
    std::condition_variable mDeath;
    bool mDied = false;
};

int32_t countOn(const sp<IBinder>& counter) {
    Parcel none;
    Parcel reply;
    counter->sendTransaction(1, none, &reply, 0);
    counter->sendTransaction(2, none, &reply, 0);
    return reply.readInt32();
}

// The second process: counts on each counter it is given and waits for its death.
class Watcher : public Service {
  public:
    Watcher() : Service(String16("example.ICounterWatcher")) {}

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* /*reply*/, uint32_t /*flags*/,
                           const CallerIdentity& /*caller*/) override {
        sp<IBinder> counter;
        if (code != 1 || data.readStrongBinder(&counter) != OK || counter == nullptr) {
            return BAD_VALUE;
        }
        std::printf("watcher: count %d\n", countOn(counter));
        std::fflush(stdout);
        const std::lock_guard guard(mLock);
        mCounters.push_back(counter);  // a link lasts as long as its reference
        return counter->linkToDeath(notice);
    }

    sp<Notice> notice = sp<Notice>::make("watcher");

  private:
    std::mutex mLock;
    std::vector<sp<IBinder>> mCounters;
};

int watch() {
    ServiceHost host;
    const sp<Watcher> watcher = sp<Watcher>::make();
    if (host.connect() != OK || host.addService(String16("counter-watcher"), watcher) != OK) {
        return 1;
    }
    watcher->notice->wait();
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1) {
        return std::string(argv[1]) == "watcher" ? watch() : 2;
    }
    const char* path = std::getenv("QUORLIN_SERVICE_MANAGER");
    sp<SocketServiceManager> manager;
    sp<IBinder> factory;
    sp<IBinder> watcher;
    if (SocketServiceManager::connect(path != nullptr ? path : "/run/quorlin/servicemanager.sock",
                                      &manager) != OK ||
        manager->lookupService(String16("counter-factory"), &factory) != OK ||
        manager->lookupService(String16("counter-watcher"), &watcher) != OK) {
        std::fputs("counter-client: counter-factory and counter-watcher must run\n", stderr);
        return 1;
    }
    Parcel none;
    Parcel reply;
    sp<IBinder> counter;
    if (factory->sendTransaction(1, none, &reply, 0) != OK ||
        reply.readStrongBinder(&counter) != OK || counter == nullptr) {
        return 1;
    }
    std::printf("client: count %d\n", countOn(counter));
    std::fflush(stdout);
    Parcel handed;
    handed.writeStrongBinder(counter);
    if (watcher->sendTransaction(1, handed, &reply, 0) != OK) {
        return 1;
    }
    const sp<Notice> notice = sp<Notice>::make("client");
    if (counter->linkToDeath(notice) != OK) {
        return 1;
    }
    notice->wait();
    return 0;
}
