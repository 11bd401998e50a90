// quorlin-test-objects: services whose calls hand out and take objects, for
// the end-to-end tests of references that travel between processes.
//   quorlin-test-objects factory NAME   counters made on request
//   quorlin-test-objects relay NAME     holds a reference, passes it on, calls it
//   quorlin-test-objects hoard NAME     holds every counter the factory NAME gives
//   quorlin-test-objects gate NAME PATH calls that wait for a byte of the FIFO PATH
//   quorlin-test-objects engine NAME    calls NAME, links to its death, hosts a
//                                       service, and prints the library's
//                                       threads after each
// factory, relay and gate register NAME with the manager at
// $QUORLIN_SERVICE_MANAGER and serve until stopped; then their host is
// ended and the process lives on until killed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ipc_limits.h"
#include "quorlin/ipc.h"
#include "quorlin/service.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;

std::atomic<int32_t> liveCounters{0};

class Counter;
std::mutex countersLock;
std::set<const Counter*> counters;  // alive
const Counter* newest = nullptr;    // the last made, while alive

// Counter: 1 adds one; 2 answers the count and whether every numbered
// call (3, with the number it expects to be) came in order; 4 answers the
// caller's pid.
class Counter : public Service {
  public:
    Counter() : Service(String16("test.ICounter")) {
        ++liveCounters;
        const std::lock_guard guard(countersLock);
        counters.insert(this);
        newest = this;
    }
    ~Counter() override {
        --liveCounters;
        const std::lock_guard guard(countersLock);
        counters.erase(this);
        if (newest == this) {
            newest = nullptr;
        }
    }

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/,
                           const CallerIdentity& caller) override {
        const std::lock_guard guard(mLock);
        switch (code) {
            case 1:
                ++mCount;
                return OK;
            case 2:
                reply->writeInt32(mCount);
                reply->writeInt32(mInOrder ? 1 : 0);
                return OK;
            case 3:
                mInOrder = mInOrder && data.readInt32() == mCount + 1;
                ++mCount;
                return OK;
            case 4:
                reply->writeInt32(caller.pid);
                return OK;
            default:
                return BAD_VALUE;
        }
    }

  private:
    std::mutex mLock;
    int32_t mCount = 0;
    bool mInOrder = true;
};

// Factory: 1 answers a new counter; 2 the counters alive; 3 a counter and a
// descriptor; 4 writes "written" to the descriptor it is sent; 5 stops its
// host; 6 answers how many holds the serving side keeps on its counters (a
// connection or a number handed out holds its counter, and nothing else
// here does once the reply that made it is sent); 7 answers as many new
// counters as the int32 it is sent asks, up to 32; 8 answers the factory
// itself; 9 answers the counter it made last, while someone holds it (or
// null).
class Factory : public Service {
  public:
    explicit Factory(ServiceHost* host) : Service(String16("test.IFactory")), mHost(host) {}

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/,
                           const CallerIdentity& /*caller*/) override {
        switch (code) {
            case 1:
                return reply->writeStrongBinder(sp<Counter>::make());
            case 2:
                reply->writeInt32(liveCounters.load());
                return OK;
            case 3:
                if (const status_t status = reply->writeStrongBinder(sp<Counter>::make());
                    status != OK) {
                    return status;
                }
                return reply->writeFileDescriptor(STDIN_FILENO);
            case 4: {
                int fd = -1;
                if (const status_t status = data.readFileDescriptor(&fd); status != OK) {
                    return status;
                }
                return write(fd, "written", 7) == 7 ? OK : UNKNOWN_ERROR;
            }
            case 5:
                mHost->stop();
                return OK;
            case 7: {  // as many new counters as asked, at most a parcel's worth
                const int32_t asked = std::min<int32_t>(data.readInt32(), Parcel::kMaxObjects);
                for (int32_t i = 0; i < asked; ++i) {
                    if (const status_t status = reply->writeStrongBinder(sp<Counter>::make());
                        status != OK) {
                        return status;
                    }
                }
                return OK;
            }
            case 8:
                return reply->writeStrongBinder(sp<IBinder>(this));
            case 9: {
                sp<IBinder> last;  // let go of after the lock: its end takes it
                {
                    const std::lock_guard guard(countersLock);
                    if (newest != nullptr && newest->tryIncStrong(&last)) {
                        last = sp<IBinder>(const_cast<Counter*>(newest));
                        newest->decStrong(&last);
                    }
                }
                return reply->writeStrongBinder(last);
            }
            case 6: {
                int32_t served = 0;
                const std::lock_guard guard(countersLock);
                for (const Counter* counter : counters) {
                    served += counter->getStrongCount();
                }
                reply->writeInt32(served);
                return OK;
            }
            default:
                return BAD_VALUE;
        }
    }

  private:
    ServiceHost* mHost;
};

class CountingRecipient : public DeathRecipient {
  public:
    void binderDied(const sp<IBinder>& /*who*/) override { ++deaths; }
    std::atomic<int32_t> deaths{0};
};

// Relay: 10 holds the reference it is sent; 11 passes it to the relay
// named in the call; 12 calls it (code 1) as many times as it is told and
// answers its count; 13 drops it; 14 links to its death and 15 unlinks;
// 16 answers the deaths seen; 17 answers the pid its object sees calling;
// 18 answers the reference itself; 19 links a second recipient, told after
// any linked before it, and 20 answers the deaths that one saw. 21 bounces:
// it calls the reference sent with it (code 21, the depth less one) while
// the depth it is sent is above 0, and answers 1 plus that answer. 22
// answers the reference it is sent, which passes it on, once as many calls
// of 22 as it is sent have come (so that they hold handlers all at once).
// 23 answers a new relay, an object of this process handed out.
class Relay : public Service {
  public:
    Relay() : Service(String16("test.IRelay")) {}

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/,
                           const CallerIdentity& /*caller*/) override {
        if (code == 21) {
            return bounce(data, reply);  // re-entered on this thread: takes no lock
        }
        if (code == 22) {
            return passBack(data, reply);
        }
        if (code == 23) {
            return reply->writeStrongBinder(sp<Relay>::make());
        }
        const std::lock_guard guard(mLock);
        switch (code) {
            case 10:
                return data.readStrongBinder(&mHeld);
            case 11:
                return passOn(data.readString16());
            case 12:
                return callHeld(data.readInt32(), reply);
            case 13:
                mHeld = nullptr;
                return OK;
            case 14:
                return mHeld == nullptr ? INVALID_OPERATION : mHeld->linkToDeath(mRecipient);
            case 15:
                return mHeld == nullptr ? INVALID_OPERATION : mHeld->unlinkToDeath(mRecipient);
            case 16:
                reply->writeInt32(mRecipient->deaths.load());
                return OK;
            case 18:
                return reply->writeStrongBinder(mHeld);
            case 19:
                return mHeld == nullptr ? INVALID_OPERATION : mHeld->linkToDeath(mLater);
            case 20:
                reply->writeInt32(mLater->deaths.load());
                return OK;
            case 17: {
                Parcel empty;
                return mHeld == nullptr ? INVALID_OPERATION
                                        : mHeld->sendTransaction(4, empty, reply, 0);
            }
            default:
                return BAD_VALUE;
        }
    }

  private:
    static status_t bounce(const Parcel& data, Parcel* reply) {
        sp<IBinder> back;
        int32_t depth = 0;
        if (const status_t status = data.readStrongBinder(&back); status != OK) {
            return status;
        }
        if (const status_t status = data.readInt32(&depth); status != OK) {
            return status;
        }
        int32_t below = 0;
        if (depth > 0) {
            Parcel down;
            Parcel answer;
            down.writeInt32(depth - 1);
            if (const status_t status = back->sendTransaction(21, down, &answer, 0); status != OK) {
                return status;
            }
            below = answer.readInt32();
        }
        return reply->writeInt32(below + 1);
    }

    status_t passBack(const Parcel& data, Parcel* reply) {
        sp<IBinder> sent;
        int32_t together = 0;
        if (const status_t status = data.readStrongBinder(&sent); status != OK) {
            return status;
        }
        if (const status_t status = data.readInt32(&together); status != OK) {
            return status;
        }
        {
            std::unique_lock lock(mPassBackLock);
            ++mPassBackCalls;
            mPassBackCame.notify_all();
            mPassBackCame.wait(lock, [&] { return mPassBackCalls >= together; });
        }
        return reply->writeStrongBinder(sent);
    }

    status_t passOn(const String16& name) {
        sp<SocketServiceManager> manager;
        sp<IBinder> next;
        if (const status_t status =
                SocketServiceManager::connect(ipc::serviceManagerPath(), &manager);
            status != OK) {
            return status;
        }
        if (const status_t status = manager->lookupService(name, &next); status != OK) {
            return status;
        }
        Parcel data;
        Parcel reply;
        if (const status_t status = data.writeStrongBinder(mHeld); status != OK) {
            return status;
        }
        return next->sendTransaction(10, data, &reply, 0);
    }

    status_t callHeld(int32_t times, Parcel* reply) {
        if (mHeld == nullptr) {
            return INVALID_OPERATION;
        }
        Parcel empty;
        Parcel answer;
        for (int32_t i = 0; i < times; ++i) {
            if (const status_t status = mHeld->sendTransaction(1, empty, &answer, 0);
                status != OK) {
                return status;
            }
        }
        if (const status_t status = mHeld->sendTransaction(2, empty, &answer, 0); status != OK) {
            return status;
        }
        reply->writeInt32(answer.readInt32());
        return OK;
    }

    std::mutex mLock;
    std::mutex mPassBackLock;
    std::condition_variable mPassBackCame;
    int32_t mPassBackCalls = 0;
    sp<IBinder> mHeld;
    sp<CountingRecipient> mRecipient = sp<CountingRecipient>::make();
    sp<CountingRecipient> mLater = sp<CountingRecipient>::make();
};

// Gate: 1 waits for a byte of the gate (a FIFO the test writes to, one
// byte for each call it lets go) and answers OK; 2 answers at once. So a
// test holds every handler as long as it likes and ends each hold when it
// chooses, without a clock.
class Gate : public Service {
  public:
    explicit Gate(int gate) : Service(String16("test.IGate")), mGate(gate) {}

    status_t onTransaction(uint32_t code, const Parcel& /*data*/, Parcel* /*reply*/,
                           uint32_t /*flags*/, const CallerIdentity& /*caller*/) override {
        char byte;
        switch (code) {
            case 1:
                return read(mGate, &byte, 1) == 1 ? OK : UNKNOWN_ERROR;
            case 2:
                return OK;
            default:
                return BAD_VALUE;
        }
    }

  private:
    int mGate;
};

// Serves NAME until stopped, then ends the host, which closes every
// connection it served, objects handed out included, and lives on: their
// holders see them closed by a process that has not died.
int serve(const std::string& mode, const String16& name, const char* gatePath) {
    {
        ServiceHost host;
        sp<Service> service;
        if (mode == "factory") {
            service = sp<Factory>::make(&host);
        } else if (mode == "relay" || mode == "narrow-relay") {
            service = sp<Relay>::make();
        } else if (mode == "gate" && gatePath != nullptr) {
            // Opened for writing too, so that the open waits for no writer
            // and reads wait for bytes rather than end.
            const int gate = open(gatePath, O_RDWR | O_CLOEXEC);
            if (gate < 0) {
                std::perror("quorlin-test-objects: gate");
                return 1;
            }
            service = sp<Gate>::make(gate);
        } else {
            std::fputs("quorlin-test-objects: unknown mode\n", stderr);
            return 2;
        }
        if (mode == "narrow-relay") {
            host.setMaxThreads(2);  // chains through it must not need more
        }
        if (host.connect() != OK || host.addService(name, service) != OK || host.serve() != OK) {
            return 1;
        }
    }
    for (;;) {
        pause();
    }
}

// Asks the factory NAME for counters and holds each, until it refuses one;
// then passes one of them on, which asks the factory for one more
// connection. Writes "held COUNT REFUSED PASSED" on stderr (the statuses of
// the refused request and of the call that passed one on) and holds them
// until killed.
int hoard(const String16& factoryName) {
    // Past any bound the factory should keep: the holder stops there.
    constexpr size_t kMostHeld =
        ipc::kMaxHandedObjectsPerUser + 2 * ipc::kMaxServiceConnectionsPerUser;
    sp<SocketServiceManager> manager;
    sp<IBinder> factory;
    if (SocketServiceManager::connect(ipc::serviceManagerPath(), &manager) != OK ||
        manager->lookupService(factoryName, &factory) != OK) {
        return 1;
    }
    std::vector<sp<IBinder>> held;
    // A parcel's worth at a time, then one at a time once a batch is
    // refused, so that the count held is exact.
    int32_t batch = Parcel::kMaxObjects;
    status_t refused = OK;
    while (held.size() < kMostHeld) {
        Parcel ask;
        ask.writeInt32(batch);
        Parcel reply;
        refused = factory->sendTransaction(7, ask, &reply, 0);
        for (int32_t i = 0; refused == OK && i < batch; ++i) {
            sp<IBinder> counter;
            refused = reply.readStrongBinder(&counter);
            if (refused == OK) {
                held.push_back(counter);
            }
        }
        if (refused != OK && batch == 1) {
            break;
        }
        batch = refused == OK ? batch : 1;
    }
    status_t passed = INVALID_OPERATION;
    if (!held.empty()) {
        Parcel data;
        Parcel reply;
        passed = data.writeStrongBinder(held.front());
        if (passed == OK) {
            passed = held.back()->sendTransaction(1, data, &reply, 0);
        }
    }
    std::fprintf(stderr, "held %zu %s %s\n", held.size(), statusName(refused).c_str(),
                 statusName(passed).c_str());
    for (;;) {
        pause();
    }
}

// The library's threads by name ("quorlin-pool 1 quorlin-host 1"), or
// "none".
std::string libraryThreads() {
    std::map<std::string, int> named;
    DIR* tasks = opendir("/proc/self/task");
    // The program's own name, which its main thread bears, and any thread
    // a sanitizer's runtime starts.
    std::string program;
    std::getline(std::ifstream("/proc/self/comm"), program);
    while (const dirent* task = tasks != nullptr ? readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        if (task->d_name[0] != '.' && std::getline(comm, name) && name != program &&
            name.rfind("quorlin-", 0) == 0) {
            ++named[name];
        }
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    std::string line;
    for (const auto& [name, count] : named) {
        line += (line.empty() ? "" : " ") + name + " " + std::to_string(count);
    }
    return line.empty() ? "none" : line;
}

// The library's threads, and the epoll sets the process has open.
std::string libraryEngine() {
    int sets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        sets += std::filesystem::read_symlink(entry.path(), ignored) == "anon_inode:[eventpoll]";
    }
    return libraryThreads() + ", epoll sets " + std::to_string(sets);
}

struct Unheard : public DeathRecipient {
    void binderDied(const sp<IBinder>&) override {}
};

// Prints the library's threads and epoll sets after calls alone, after a
// death link, and with two hosts serving a service each: they start at the
// first need of each, and the hosts share them.
int engine(const String16& name) {
    sp<SocketServiceManager> manager;
    sp<IBinder> service;
    Parcel reply;
    if (SocketServiceManager::connect(ipc::serviceManagerPath(), &manager) != OK ||
        manager->lookupService(name, &service) != OK ||
        service->sendTransaction(2, Parcel(), &reply, 0) != OK) {
        return 1;
    }
    std::printf("calls: %s\n", libraryEngine().c_str());
    if (service->linkToDeath(sp<Unheard>::make()) != OK) {
        return 1;
    }
    std::printf("death link: %s\n", libraryEngine().c_str());
    ServiceHost host;
    ServiceHost other;
    if (host.connect() != OK || host.addService(String16("engine"), sp<Relay>::make()) != OK ||
        other.connect() != OK || other.addService(String16("engine2"), sp<Relay>::make()) != OK) {
        return 1;
    }
    std::printf("host: %s\n", libraryEngine().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs(
            "usage: quorlin-test-objects factory|relay|narrow-relay|hoard|engine NAME\n"
            "       quorlin-test-objects gate NAME PATH\n",
            stderr);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "engine") {
        return engine(String16(argv[2]));
    }
    return mode == "hoard" ? hoard(String16(argv[2]))
                           : serve(mode, String16(argv[2]), argc == 4 ? argv[3] : nullptr);
}
