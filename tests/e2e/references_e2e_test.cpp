// References that travel between processes: handed on, counted, watched
// for death, called one way, and descriptors beside them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <utility>
#include <vector>

#include "home_names.h"
#include "ipc_limits.h"
#include "platform_fixture.h"
#include "proxy_table.h"
#include "quorlin/ipc.h"
#include "quorlin/service.h"
#include "raw_peer.h"
#include "remote_binder.h"

namespace quorlin::testing {
namespace {

using namespace std::chrono_literals;

// The test's half of a chain that goes test -> relay -> test -> relay:
// 21 with a depth above 0 calls the relay back (21, itself, the depth less
// one) and answers 1 plus its answer.
// Given latches, once called back it counts `calledBack` down and waits
// for `letGo` before it calls the relay back.
class Bouncer : public Service {
  public:
    explicit Bouncer(sp<IBinder> relay, std::latch* calledBack = nullptr,
                     std::latch* letGo = nullptr)
        : Service(String16("test.IBouncer")),
          mRelay(std::move(relay)),
          mCalledBack(calledBack),
          mLetGo(letGo) {}
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/,
                           const CallerIdentity& /*caller*/) override {
        const int32_t depth = data.readInt32();
        if (code != 21 || depth <= 0) {
            return reply->writeInt32(1);
        }
        if (mCalledBack != nullptr) {
            mCalledBack->count_down();
            mLetGo->wait();
        }
        const int32_t below = bounceOff(mRelay, sp<IBinder>(this), depth - 1);
        return below < 0 ? FAILED_TRANSACTION : reply->writeInt32(below + 1);
    }

    // Calls `relay` (21) with `back` and `depth`: the chain's length, or -1.
    static int32_t bounceOff(const sp<IBinder>& relay, const sp<IBinder>& back, int32_t depth) {
        Parcel data;
        data.writeStrongBinder(back);
        data.writeInt32(depth);
        Parcel reply;
        return relay->sendTransaction(21, data, &reply, 0) == OK ? reply.readInt32() : -1;
    }

  private:
    sp<IBinder> mRelay;
    std::latch* mCalledBack;
    std::latch* mLetGo;
};

// Counts its calls (code 1) and answers the count (code 2).
class LocalCounter : public Service {
  public:
    LocalCounter() : Service(String16("test.ILocalCounter")) {}
    status_t onTransaction(uint32_t code, const Parcel& /*data*/, Parcel* reply, uint32_t /*flags*/,
                           const CallerIdentity& /*caller*/) override {
        if (code == 2) {
            reply->writeInt32(mCount.load());
        } else {
            ++mCount;
        }
        return OK;
    }

  private:
    std::atomic<int32_t> mCount{0};
};

struct NeverTold : public DeathRecipient {
    void binderDied(const sp<IBinder>& /*who*/) override { ADD_FAILURE() << "told of a death"; }
};

class References : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ASSERT_EQ(SocketServiceManager::connect(socketPath, &manager), OK);
    }

    // Starts quorlin-test-objects in `mode` for `name`, run with `prefix`,
    // its stderr to `log`.
    pid_t spawnObjects(const char* mode, const char* name, const std::string& log,
                       const std::vector<std::string>& prefix = {}) {
        RunOptions options = withManager();
        options.prefix = prefix;
        const pid_t pid =
            spawnProcess({programPath("quorlin-test-objects"), mode, name}, options, log);
        services.push_back(pid);
        return pid;
    }

    // Starts quorlin-test-objects in `mode` as `name`; waits for the name.
    pid_t startObjects(const char* mode, const char* name) {
        const pid_t pid = spawnObjects(mode, name, folder + "/" + name + ".log");
        EXPECT_TRUE(eventually([&] {
            sp<IBinder> found;
            return manager->lookupService(String16(name), &found) == OK;
        }));
        return pid;
    }

    // Starts a holder of the factory's counters as `uid`; once it has been
    // refused one, its report.
    std::string hoardAs(uid_t uid, pid_t* pid) {
        const std::string log = folder + "/hoard-" + std::to_string(uid) + ".log";
        *pid = spawnObjects("hoard", "factory", log, asUser(uid));
        // Some 66,000 objects, a parcel's worth at a time: slow under a
        // sanitizer on a loaded machine.
        eventually([&] { return readFile(log).find('\n') != std::string::npos; }, 120s);
        return readFile(log);
    }

    sp<IBinder> find(const char* name) {
        sp<IBinder> binder;
        EXPECT_EQ(manager->lookupService(String16(name), &binder), OK);
        return binder;
    }

    // One call on `binder`; the reply's first int32, or -1 on failure.
    static int32_t call(const sp<IBinder>& binder, uint32_t code, const Parcel& data = Parcel()) {
        Parcel reply;
        if (binder->sendTransaction(code, data, &reply, 0) != OK) {
            return -1;
        }
        return reply.readInt32();
    }

    int32_t liveCounters() { return call(find("factory"), 2); }
    // Connections the factory serves for its counters.
    int32_t servedCounters() { return call(find("factory"), 6); }

    sp<IBinder> newCounter() {
        Parcel reply;
        sp<IBinder> counter;
        EXPECT_EQ(find("factory")->sendTransaction(1, Parcel(), &reply, 0), OK);
        EXPECT_EQ(reply.readStrongBinder(&counter), OK);
        return counter;
    }

    // Hands `binder` to the relay `name` (which holds it).
    void handTo(const char* name, const sp<IBinder>& binder) {
        Parcel data;
        ASSERT_EQ(data.writeStrongBinder(binder), OK);
        Parcel reply;
        ASSERT_EQ(find(name)->sendTransaction(10, data, &reply, 0), OK);
    }

    sp<SocketServiceManager> manager;
};

// A reference handed from the test to B, and by B to C, is called from C
// straight at its home: B is gone by then, and the object sees C calling.
TEST_F(References, PassedOnTwiceReachTheObjectStraightFromTheLastHolder) {
    startObjects("factory", "factory");
    const pid_t b = startObjects("relay", "b");
    const pid_t c = startObjects("relay", "c");
    sp<IBinder> counter = newCounter();
    handTo("b", counter);
    Parcel toC;
    toC.writeString16(String16("c"));
    Parcel reply;
    ASSERT_EQ(find("b")->sendTransaction(11, toC, &reply, 0), OK);
    counter = nullptr;
    kill(b, SIGKILL);
    ASSERT_EQ(waitForProcess(b, 5000ms), 128 + SIGKILL);
    Parcel three;
    three.writeInt32(3);
    EXPECT_EQ(call(find("c"), 12, three), 3);
    EXPECT_EQ(call(find("c"), 17), c);
}

// The object lives while any other process holds it, and goes once the
// last holder has exited.
TEST_F(References, AnObjectIsReleasedAfterItsLastHolderExitsAndNotBefore) {
    startObjects("factory", "factory");
    const pid_t b = startObjects("relay", "b");
    const pid_t c = startObjects("relay", "c");
    sp<IBinder> counter = newCounter();
    handTo("b", counter);
    handTo("c", counter);
    counter = nullptr;
    kill(b, SIGKILL);
    waitForProcess(b, 5000ms);
    // Once the factory has closed the test's and B's connections, C's alone
    // holds the counter.
    ASSERT_TRUE(eventually([&] { return servedCounters() == 1; }));
    EXPECT_EQ(liveCounters(), 1) << "released while C still holds it";
    kill(c, SIGKILL);
    waitForProcess(c, 5000ms);
    EXPECT_TRUE(eventually([&] { return liveCounters() == 0; }));
}

// An object of a process without a service host is served once it leaves,
// and when it comes back it reads as the object itself.
TEST_F(References, AnObjectHandedOutIsServedAndComesHomeAsItself) {
    startObjects("relay", "b");
    const sp<LocalCounter> local = sp<LocalCounter>::make();
    handTo("b", local);
    Parcel two;
    two.writeInt32(2);
    EXPECT_EQ(call(find("b"), 12, two), 2);
    Parcel reply;
    ASSERT_EQ(find("b")->sendTransaction(18, Parcel(), &reply, 0), OK);
    sp<IBinder> back;
    ASSERT_EQ(reply.readStrongBinder(&back), OK);
    EXPECT_EQ(back.get(), local.get());
    EXPECT_EQ(local->linkToDeath(sp<NeverTold>::make()), INVALID_OPERATION);
}

// A process that only calls starts no thread and opens no epoll set; a
// death link starts the pool, which tells of deaths too, and hosts add the
// process's one loop thread alone: their callers are served by that same
// pool.
TEST_F(References, TheLibrarysThreadsStartAtTheFirstNeedOfEach) {
    startObjects("factory", "factory");
    const ProcessResult engine =
        runProcess({programPath("quorlin-test-objects"), "engine", "factory"}, withManager());
    EXPECT_EQ(engine.status, 0) << engine.err;
    EXPECT_EQ(engine.out,
              "calls: none, epoll sets 0\n"
              "death link: quorlin-pool 1, epoll sets 1\n"
              "host: quorlin-host 1 quorlin-pool 1, epoll sets 2\n");
}

// Every reference this process holds to one object is the same: looked up
// twice, handed back by a third process (twice, when this one held it no
// more, and then by its home or a fourth process), or named falsely by a
// connection that does not lead to it.
TEST_F(References, ToOneObjectAreOneReferenceHoweverTheyArrive) {
    startObjects("factory", "factory");
    startObjects("relay", "b");
    startObjects("relay", "c");
    sp<IBinder> factory = find("factory");
    EXPECT_EQ(find("factory").get(), factory.get());

    const sp<IBinder> counter = newCounter();
    for (const sp<IBinder>& held : {counter, factory}) {
        handTo("b", held);
        Parcel reply;
        ASSERT_EQ(find("b")->sendTransaction(18, Parcel(), &reply, 0), OK);
        sp<IBinder> back;
        ASSERT_EQ(reply.readStrongBinder(&back), OK);
        EXPECT_EQ(back.get(), held.get());
    }
    // What a relay answers it holds with (code 18), and the factory's
    // newest counter (9), handed by number on this process's connection.
    const auto held = [&](const char* relay, uint32_t code) {
        Parcel reply;
        EXPECT_EQ(find(relay)->sendTransaction(code, Parcel(), &reply, 0), OK);
        sp<IBinder> back;
        EXPECT_EQ(reply.readStrongBinder(&back), OK);
        return back;
    };
    // A counter held by b alone and passed on to this process by b, which
    // only claims where the connection leads, is the counter's own
    // reference once the factory has introduced itself on it, which its
    // first call reads: then from the factory itself, or passed on by c,
    // it is the same.
    handTo("b", newCounter());  // held by b alone
    const sp<IBinder> once = held("b", 18);
    EXPECT_EQ(held("b", 18).get(), once.get());
    EXPECT_NE(call(once, 2), -1);
    EXPECT_EQ(held("factory", 9).get(), once.get());
    Parcel toC;
    toC.writeString16(String16("c"));
    Parcel passedOn;
    ASSERT_EQ(find("b")->sendTransaction(11, toC, &passedOn, 0), OK);
    EXPECT_EQ(held("c", 18).get(), once.get());

    auto* remote = static_cast<ipc::RemoteBinder*>(factory.get());
    const ipc::HomeName claimed{remote->homePid(), remote->homeCookie()};
    ASSERT_NE(claimed.pid, 0);
    {
        // The same when the introduction comes only after the connection
        // was taken: the next receipt reads it. This process passes the
        // factory on to itself, as b does, but sends the factory its end
        // only once it has taken the other, then looks the factory up.
        const std::shared_ptr<ipc::CallChannel> toFactory = remote->channel().shared_from_this();
        factory = nullptr;  // its connection stays open, held here
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ipc::UniqueFd served(ends[0]);
        ASSERT_TRUE(ipc::bindHomeName(served.get(), claimed));
        const ipc::UniqueFd kept(fcntl(served.get(), F_DUPFD_CLOEXEC, 0));  // as b may keep it
        const sp<IBinder> passed =
            ipc::binderForConnection(ipc::UniqueFd(ends[1]), ipc::NameWitness::kKernel);
        auto* reference = static_cast<ipc::RemoteBinder*>(passed.get());
        ASSERT_NE(reference->claimer(), 0);  // kept apart: nothing proves its name yet
        ASSERT_EQ(toFactory->attach(std::move(served), getuid(), 0), OK);
        pollfd introduced{reference->channel().socket(), POLLIN, 0};
        ASSERT_EQ(poll(&introduced, 1, -1), 1);
        factory = find("factory");
        EXPECT_EQ(factory.get(), passed.get());
        // From then on the factory alone writes there: a reply to the next
        // call that the passer writes first breaks the stream, not answers.
        Parcel forged;
        forged.writeInt32(777);
        const ipc::ReplyHeader header{1, OK, 0};
        ASSERT_EQ(
            ipc::sendFrameBlocking(kept.get(), ipc::FrameType::kReply,
                                   {{&header, sizeof(header)}, {forged.data(), forged.dataSize()}}),
            OK);
        EXPECT_EQ(call(factory, 2), -1);
    }
    factory = find("factory");  // a connection of its own again
    EXPECT_NE(call(factory, 2), -1);

    // A connection this process made and named after the factory's object
    // is taken for what it is: a stranger, never the factory itself.
    std::vector<ipc::UniqueFd> farEnds;  // kept open: the strangers stay alive
    const auto impostor = [&] {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        farEnds.emplace_back(ends[0]);
        EXPECT_TRUE(ipc::bindHomeName(ends[0], claimed));
        return ipc::binderForConnection(ipc::UniqueFd(ends[1]), ipc::NameWitness::kKernel);
    };
    EXPECT_EQ(impostor().get(), factory.get());  // the object's own connection is used
    factory = nullptr;                           // now nothing here holds the factory
    const sp<IBinder> first = impostor();
    // Nor when it introduces itself as the factory's object: the kernel
    // says this process wrote that.
    const ipc::Introduction introduction{claimed.cookie};
    ASSERT_EQ(ipc::sendFrameBlocking(farEnds.back().get(), ipc::FrameType::kIntroduce,
                                     {{&introduction, sizeof(introduction)}}),
              OK);
    const sp<IBinder> looked = find("factory");
    EXPECT_NE(looked.get(), first.get());
    EXPECT_NE(call(looked, 2), -1);
}

// How the home of an object ends its connections.
struct HomeEnd {
    const char* what;
    bool dies;  // killed; otherwise its host is stopped and ended, and it lives on
};

void PrintTo(const HomeEnd& end, std::ostream* out) {
    *out << end.what;
}

class DeathNotices : public References, public ::testing::WithParamInterface<HomeEnd> {};

// Linked holders hear once that the owner closed the object, whether it
// died or only stopped serving; an unlinked one does not.
TEST_P(DeathNotices, ReachLinkedHoldersOnceAndNoneAfterUnlinking) {
    const pid_t factory = startObjects("factory", "factory");
    startObjects("relay", "b");
    startObjects("relay", "c");
    sp<IBinder> counter = newCounter();
    handTo("b", counter);
    handTo("c", counter);
    EXPECT_EQ(call(find("b"), 14), 0);
    EXPECT_EQ(call(find("c"), 14), 0);
    EXPECT_EQ(call(find("c"), 15), 0);
    // Told after the first recipient, had it stayed linked: once this one
    // has heard, the first has heard all it was ever to hear.
    EXPECT_EQ(call(find("b"), 19), 0);
    EXPECT_EQ(call(find("c"), 19), 0);
    if (GetParam().dies) {
        kill(factory, SIGKILL);
        waitForProcess(factory, 5000ms);
    } else {
        Parcel reply;
        ASSERT_EQ(find("factory")->sendTransaction(5, Parcel(), &reply, 0), OK);
    }
    EXPECT_TRUE(eventually([&] { return call(find("b"), 20) == 1 && call(find("c"), 20) == 1; }));
    EXPECT_EQ(call(find("c"), 16), 0);
    EXPECT_EQ(call(find("b"), 16), 1) << "told more than once";
    EXPECT_EQ(counter->linkToDeath(nullptr), BAD_VALUE);
    EXPECT_EQ(isRunning(factory), !GetParam().dies);
}

INSTANTIATE_TEST_SUITE_P(References, DeathNotices,
                         ::testing::Values(HomeEnd{"its process is killed", true},
                                           HomeEnd{"its service host is stopped and ended", false}),
                         [](const ::testing::TestParamInfo<HomeEnd>& info) {
                             return caseName(info.param.what);
                         });

// A reference in flight holds its object: the sender lets its only
// reference go at once, and the receiver, which reads it only later,
// still reaches the object.
TEST_F(References, AReferenceInFlightKeepsItsObjectUntilTheReceiverTakesIt) {
    startObjects("factory", "factory");
    const pid_t receiverPid = startObjects("relay", "r");
    const sp<IBinder> receiver = find("r");
    ASSERT_EQ(call(receiver, 16), 0);  // its connection taken before it stops reading
    ASSERT_EQ(kill(receiverPid, SIGSTOP), 0);
    {
        Parcel data;
        ASSERT_EQ(data.writeStrongBinder(newCounter()), OK);
        Parcel reply;
        ASSERT_EQ(receiver->sendTransaction(10, data, &reply, FLAG_ONEWAY), OK);
    }
    // The test's own connection closed; the one in flight is all that holds it.
    ASSERT_TRUE(eventually([&] { return servedCounters() == 1; }));
    EXPECT_EQ(liveCounters(), 1) << "released while in flight";
    ASSERT_EQ(kill(receiverPid, SIGCONT), 0);
    Parcel two;
    two.writeInt32(2);
    EXPECT_EQ(call(receiver, 12, two), 2);
}

// Each user other than root and the home's own holds at most its share of
// the objects a process hands out by number, and then of the connections
// to them: past both, the reply that would carry one more says
// LIMIT_EXCEEDED, and a reference passed on (which the passer never waits
// for) reaches a connection the home closed; another user gets its whole
// share meanwhile, and nothing stays once the holders have gone.
TEST_F(References, EachUserHoldsAtMostItsShareOfAProcesssObjects) {
    if (!canRunAsAnotherUser()) {
        GTEST_SKIP() << "needs root and setpriv to run holders as other users";
    }
    const pid_t factory = startObjects("factory", "factory");
    const size_t before = settledDescriptors(factory);
    // A holder's own connection to the factory is one of its share.
    const size_t share = ipc::kMaxHandedObjectsPerUser + ipc::kMaxServiceConnectionsPerUser - 1;
    const std::string full = "held " + std::to_string(share) + " LIMIT_EXCEEDED OK\n";
    pid_t first;
    pid_t second;
    EXPECT_EQ(hoardAs(65534, &first), full);
    EXPECT_EQ(hoardAs(65533, &second), full);
    EXPECT_EQ(liveCounters(), static_cast<int32_t>(2 * share));
    killService(first);
    killService(second);
    // Some 131,000 objects to let go of: slow under a sanitizer.
    EXPECT_TRUE(eventually([&] { return liveCounters() == 0; }, 60s));
    // At most as many as before: one counted then may have been a
    // connection of this test's, closed since.
    EXPECT_TRUE(eventually([&] { return openDescriptors(factory) <= before; }, 60s))
        << openDescriptors(factory) << " descriptors, " << before << " before";
}

struct ChainCase {
    const char* what;
    const char* relayMode;  // narrow-relay: two handlers; relay: eight
    int chains;             // at once, each from its own thread
    int32_t depth;          // calls after the first, alternating sides
};

void PrintTo(const ChainCase& chain, std::ostream* out) {
    *out << chain.what;
}

class Chains : public References, public ::testing::WithParamInterface<ChainCase> {};

// A callback calls back into the process and object that called it, on the
// caller's own reference: the nested calls run on the threads that wait in
// their chains, so chains of any number complete through a pool of any
// size.
TEST_P(Chains, CallingBackAndForthCompleteThroughAFewHandlers) {
    const ChainCase& c = GetParam();
    startObjects(c.relayMode, "r");
    const sp<IBinder> relay = find("r");
    std::vector<std::future<int32_t>> chains;
    for (int i = 0; i < c.chains; ++i) {
        chains.push_back(std::async(std::launch::async, [&] {
            return Bouncer::bounceOff(relay, sp<Bouncer>::make(relay), c.depth);
        }));
    }
    for (auto& chain : chains) {
        // A bound only so that a wedged chain fails rather than hangs.
        ASSERT_EQ(chain.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(chain.get(), c.depth + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Depths, Chains,
    ::testing::Values(ChainCase{"sixteen chains three round trips deep through two handlers",
                                "narrow-relay", 16, 5},
                      ChainCase{"sixty-four callers called back through eight handlers", "relay",
                                64, 2}),
    [](const ::testing::TestParamInfo<ChainCase>& info) {
        return std::string(info.param.relayMode == std::string("relay") ? "wide" : "narrow");
    });

// Calls that fill what a process reads ahead on one connection hold up no
// call nested in a chain that holds that process's handlers: a sender keeps
// the calls it may hold up below what the far end reads ahead of them, so
// the nested call is still read. Filled by one-way calls to several objects
// at once, and by two-way calls given up on, which still wait there.
TEST_F(References, CallsThatFillAConnectionHoldUpNoNestedCall) {
    startObjects("narrow-relay", "r");  // two handlers
    const sp<IBinder> relay = find("r");
    std::vector<sp<IBinder>> objects;
    for (size_t i = 0; i < ipc::kMaxQueuedOneWayCallsPerConnection / ipc::kMaxQueuedOneWayCalls;
         ++i) {
        Parcel reply;
        sp<IBinder> object;
        ASSERT_EQ(relay->sendTransaction(23, Parcel(), &reply, 0), OK);
        ASSERT_EQ(reply.readStrongBinder(&object), OK);
        objects.push_back(object);
    }
    const auto sent = [](status_t status) { return status == OK || status == TIMED_OUT; };
    const std::pair<const char*, std::function<void()>> fillers[] = {
        {"one-way calls to several objects",
         [&] {
             Parcel none;
             Parcel reply;
             for (const sp<IBinder>& object : objects) {
                 for (size_t i = 0; i < ipc::kMaxQueuedOneWayCalls; ++i) {
                     ASSERT_PRED1(sent,
                                  object->sendTransaction(16, none, &reply, FLAG_ONEWAY, 100ms));
                 }
             }
         }},
        {"two-way calls given up on",
         [&] {
             Parcel none;
             Parcel reply;
             for (size_t i = 0; i < ipc::kMaxCallsPerConnection + 8; ++i) {
                 ASSERT_PRED1(sent, relay->sendTransaction(16, none, &reply, 0, 1ms));
             }
         }},
    };
    for (const auto& [what, fill] : fillers) {
        SCOPED_TRACE(what);
        std::latch calledBack(2);
        std::latch letGo(1);
        std::vector<std::future<int32_t>> chains;
        for (int i = 0; i < 2; ++i) {
            chains.push_back(std::async(std::launch::async, [&] {
                return Bouncer::bounceOff(relay, sp<Bouncer>::make(relay, &calledBack, &letGo), 2);
            }));
        }
        calledBack.wait();  // both handlers wait in the chains
        fill();
        letGo.count_down();
        for (auto& chain : chains) {
            // A bound only so that a wedged chain fails rather than hangs.
            ASSERT_EQ(chain.wait_for(60s), std::future_status::ready);
            EXPECT_EQ(chain.get(), 3);
        }
        Parcel reply;
        EXPECT_EQ(relay->sendTransaction(16, Parcel(), &reply, 0, 10s), OK);
    }
}

// 10,000 one-way calls on one reference run in the order sent.
TEST_F(References, OneWayCallsRunInTheOrderSent) {
    startObjects("factory", "factory");
    const sp<IBinder> counter = newCounter();
    constexpr int32_t kCalls = 10000;
    for (int32_t i = 1; i <= kCalls; ++i) {
        Parcel data;
        data.writeInt32(i);
        Parcel reply;
        ASSERT_EQ(counter->sendTransaction(3, data, &reply, FLAG_ONEWAY), OK);
        ASSERT_EQ(reply.dataSize(), 0u);
    }
    Parcel reply;
    ASSERT_EQ(counter->sendTransaction(2, Parcel(), &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), kCalls);
    EXPECT_EQ(reply.readInt32(), 1) << "out of order";
}

// A pipe's write end passed in a parcel is written by the receiver.
TEST_F(References, APipesWriteEndPassedIsWrittenByTheReceiver) {
    startObjects("factory", "factory");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ipc::UniqueFd readEnd(ends[0]);
    Parcel data;
    {
        ipc::UniqueFd writeEnd(ends[1]);
        ASSERT_EQ(data.writeFileDescriptor(writeEnd.get()), OK);
    }
    Parcel reply;
    ASSERT_EQ(find("factory")->sendTransaction(4, data, &reply, 0), OK);
    data.clear();  // the last write end here: the reader then sees the end
    std::string read;
    char buffer[16];
    ssize_t got;
    while ((got = ::read(readEnd.get(), buffer, sizeof(buffer))) > 0) {
        read.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(read, "written");
}

// The tool prints a reply that holds a reference and a descriptor.
TEST_F(References, TheToolPrintsAReplysReferenceAndDescriptor) {
    startObjects("factory", "factory");
    const ProcessResult result = quorlin({"call", "factory", "3"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Result: Parcel(binder, fd)\n");
}

}  // namespace
}  // namespace quorlin::testing
