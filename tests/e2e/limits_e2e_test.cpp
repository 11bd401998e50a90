// The bounds of docs/limits.md, reached with real processes: what a peer
// gets at each one, and that the process holding the bound goes on.
#include <sys/resource.h>

#include "platform_fixture.h"
#include "quorlin/ipc.h"
#include "raw_peer.h"
#include "remote_binder.h"

namespace quorlin::testing {
namespace {

using namespace std::chrono_literals;
using ipc::FrameType;

// Runs a program with both descriptor limits at `count`.
RunOptions withDescriptorLimit(int count) {
    RunOptions options;
    options.prefix = {"sh", "-c", "ulimit -n " + std::to_string(count) + " && exec \"$@\"", "sh"};
    return options;
}

// Raises this process's descriptor limit to `wanted` if the hard limit allows.
bool ensureDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) {
        return false;
    }
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    return true;
}

class Limits : public PlatformTest {
  protected:
    sp<SocketServiceManager> client() {
        sp<SocketServiceManager> manager;
        EXPECT_EQ(SocketServiceManager::connect(socketPath, &manager), OK);
        return manager;
    }

    // Looks up `name` and makes one call on the new connection.
    status_t lookUpAndCall(const sp<SocketServiceManager>& manager, const char* name,
                           sp<IBinder>* binder) {
        if (const status_t status = manager->lookupService(String16(name), binder); status != OK) {
            return status;
        }
        Parcel data, reply;
        data.writeInt32(7);
        return (*binder)->sendTransaction(1, data, &reply, 0);
    }

    // Holds `count` connections to `name`, each with one call made; counts
    // how many calls were answered and how many found the connection closed.
    // The library keeps one reference per object, so each connection is
    // looked up raw and called on as a reference of its own.
    void holdConnections(const char* name, size_t count, std::vector<sp<IBinder>>* held,
                         size_t* answered, size_t* refused) {
        RawPeer manager(socketPath);
        ASSERT_TRUE(manager.valid());
        *answered = *refused = 0;
        for (size_t i = 0; i < count; ++i) {
            ipc::UniqueFd connection;
            ASSERT_EQ(manager.lookUp(name, &connection), OK);
            const sp<IBinder> binder = sp<ipc::RemoteBinder>::make(std::move(connection));
            Parcel data, reply;
            data.writeInt32(7);
            const status_t status = binder->sendTransaction(1, data, &reply, 0);
            ASSERT_TRUE(status == OK || status == DEAD_OBJECT) << statusName(status);
            (status == OK ? *answered : *refused) += 1;
            held->push_back(binder);
        }
    }
};

// The manager sizes its connection limit to half its descriptors (here 32
// of 64); a connection past it is closed at once, so its first request
// fails with DEAD_OBJECT. A place that frees up is taken again.
TEST_F(Limits, TheManagerTurnsAwayConnectionsPastItsLimit) {
    stopManager();
    ASSERT_GT(startManager({}, withDescriptorLimit(64)), 0);
    constexpr size_t kConnections = 32;
    std::vector<std::unique_ptr<RawPeer>> peers;
    ipc::Frame frame;
    for (size_t i = 0; i < kConnections; ++i) {
        peers.push_back(std::make_unique<RawPeer>(socketPath));
        ASSERT_TRUE(peers.back()->send(nameRequest(FrameType::kList, "")));
        ASSERT_EQ(peers.back()->receive(&frame, 5000ms), OK) << i;
    }
    const sp<SocketServiceManager> turnedAway = client();
    sp<IBinder> binder;
    EXPECT_EQ(turnedAway->lookupService(String16("alpha"), &binder), DEAD_OBJECT);

    peers.pop_back();
    EXPECT_TRUE(eventually([&] {
        const sp<SocketServiceManager> next = client();
        return next->lookupService(String16("alpha"), &binder) == NAME_NOT_FOUND;
    }));
    EXPECT_TRUE(isRunning(managerPid));
}

TEST_F(Limits, AConnectionHoldsAtMostItsShareOfNames) {
    RawPeer peer(socketPath);
    for (size_t i = 0; i < ipc::kMaxNamesPerConnection; ++i) {
        ASSERT_EQ(peer.registerName(("n" + std::to_string(i)).c_str()), OK) << i;
    }
    EXPECT_EQ(peer.registerName("one-more"), LIMIT_EXCEEDED);
    RawPeer other(socketPath);
    EXPECT_EQ(other.registerName("one-more"), OK);
}

// A service with few descriptors takes as many callers as they allow, closes
// the connections of the rest (who get DEAD_OBJECT) and goes on serving.
TEST_F(Limits, AServiceOutOfDescriptorsTurnsCallersAwayAndKeepsServing) {
    const pid_t echo = startEcho({"alpha"}, withDescriptorLimit(64));
    ASSERT_GT(echo, 0);
    std::vector<sp<IBinder>> held;
    size_t answered = 0;
    size_t refused = 0;
    holdConnections("alpha", 100, &held, &answered, &refused);
    EXPECT_TRUE(isRunning(echo));
    EXPECT_GT(answered, 0u);
    EXPECT_GT(refused, 0u);

    held.clear();
    const sp<SocketServiceManager> manager = client();
    EXPECT_TRUE(eventually([&] {
        sp<IBinder> binder;
        return lookUpAndCall(manager, "alpha", &binder) == OK;
    }));
}

TEST_F(Limits, AServiceHoldsAtMostItsLimitOfConnections) {
    const size_t wanted = 2 * ipc::kMaxServiceConnections + 256;
    if (!ensureDescriptors(wanted)) {
        GTEST_SKIP() << "needs " << wanted << " descriptors for the test and the service";
    }
    const pid_t echo = startEcho({"alpha"});
    std::vector<sp<IBinder>> held;
    size_t answered = 0;
    size_t refused = 0;
    holdConnections("alpha", ipc::kMaxServiceConnections + 8, &held, &answered, &refused);
    EXPECT_EQ(answered, ipc::kMaxServiceConnections);
    EXPECT_EQ(refused, 8u);
    EXPECT_TRUE(isRunning(echo));
}

}  // namespace
}  // namespace quorlin::testing
