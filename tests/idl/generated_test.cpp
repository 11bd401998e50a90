// The code quorlin-idl generates from example.qidl, built with the tests:
// its proxies call its services through local references, with every type
// in both directions, and the services answer malformed calls with a status.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ICallback.h"
#include "ICounter.h"
#include "IEveryType.h"

namespace {

using quorlin::IBinder;
using quorlin::Parcel;
using quorlin::sp;
using quorlin::status_t;
using quorlin::String16;
using quorlin::UniqueFd;

// Keeps each message it receives, so a test can see that a call forwarded through post reached it.
class Callback : public example::ICallbackService {
  public:
    status_t notify(const String16& message) override {
        messages.push_back(message);
        return quorlin::OK;
    }
    std::vector<String16> messages;
};

// Each instance keeps its own running sum, which lets the spawn test tell a new counter from this
// one.
class Counter : public example::ICounterService {
  public:
    status_t add(int32_t delta) override {
        mSum += delta;
        return quorlin::OK;
    }
    status_t count(int32_t* value) override {
        *value = mSum;
        return quorlin::OK;
    }
    // Forwards the message to the given binder through the generated callback proxy and returns
    // that call's status; the test then finds the message already in Callback::messages.
    status_t post(const String16& message, const sp<IBinder>& callback) override {
        return example::ICallbackProxy(callback).notify(message);
    }
    // Hands back a newly made Counter, so its sum starts at zero and it is a different object from
    // the one called.
    status_t spawn(sp<IBinder>* counter) override {
        *counter = sp<Counter>::make();
        return quorlin::OK;
    }
    // A negative descriptor from open is turned into UNKNOWN_ERROR rather than returned as
    // success.
    status_t snapshot(UniqueFd* file) override {
        *file = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        return file->get() >= 0 ? quorlin::OK : quorlin::UNKNOWN_ERROR;
    }

  private:
    int32_t mSum = 0;
};

// Copies each input into the output of the same position, so one call checks every type in both
// directions.
class EveryType : public example::types::IEveryTypeService {
  public:
    // The descriptor is duplicated with F_DUPFD_CLOEXEC rather than passed back, so the reply owns
    // its own descriptor and the caller's stays open; a failed duplicate yields a negative value,
    // which the test rejects.
    status_t echo(int32_t a, int64_t b, bool c, double d, const String16& e, const std::string& f,
                  const std::vector<uint8_t>& g, int h, const sp<IBinder>& i, const sp<IBinder>& j,
                  int32_t* outA, int64_t* outB, bool* outC, double* outD, String16* outE,
                  std::string* outF, std::vector<uint8_t>* outG, UniqueFd* outH, sp<IBinder>* outI,
                  sp<IBinder>* outJ) override {
        *outA = a;
        *outB = b;
        *outC = c;
        *outD = d;
        *outE = e;
        *outF = f;
        *outG = g;
        *outH = UniqueFd(fcntl(h, F_DUPFD_CLOEXEC, 0));
        *outI = i;
        *outJ = j;
        return quorlin::OK;
    }
    // Reports the identity that caller() holds during the call; the uid is narrowed to int32_t to
    // fit the generated out parameter.
    status_t who(int32_t* uid, int32_t* pid) override {
        *uid = static_cast<int32_t>(caller().uid);
        *pid = caller().pid;
        return quorlin::OK;
    }
};

// With the proxy built on a local reference, each call reaches the Counter directly: 5 and then -2
// leave a sum of 3.
TEST(IdlGenerated, TheProxyCallsTheServiceThroughAReference) {
    const sp<Counter> service = sp<Counter>::make();
    const example::ICounterProxy counter(service);
    ASSERT_EQ(counter.add(5), quorlin::OK);
    // The second overload of each proxy method takes a time bound as its last argument.
    ASSERT_EQ(counter.add(-2, std::chrono::milliseconds(1000)), quorlin::OK);
    int32_t value = 0;
    ASSERT_EQ(counter.count(&value), quorlin::OK);
    EXPECT_EQ(value, 3);

    const sp<Callback> callback = sp<Callback>::make();
    ASSERT_EQ(counter.post(String16("hi"), callback), quorlin::OK);
    EXPECT_EQ(callback->messages, std::vector<String16>{String16("hi")});

    sp<IBinder> spawned;
    ASSERT_EQ(counter.spawn(&spawned), quorlin::OK);
    ASSERT_NE(spawned, nullptr);
    // The spawned binder is a new object, not the service; a proxy on it sees a sum of 0.
    EXPECT_NE(spawned, sp<IBinder>(service));
    ASSERT_EQ(example::ICounterProxy(spawned).count(&value), quorlin::OK);
    EXPECT_EQ(value, 0);

    UniqueFd file;
    ASSERT_EQ(counter.snapshot(&file), quorlin::OK);
    // F_GETFD fails on a descriptor that is not open, so success shows a real descriptor came
    // back.
    EXPECT_GE(fcntl(file.get(), F_GETFD), 0);
}

TEST(IdlGenerated, EveryTypeGoesThereAndBack) {
    const sp<EveryType> service = sp<EveryType>::make();
    const sp<Counter> counter = sp<Counter>::make();
    const example::types::IEveryTypeProxy proxy(service);
    int32_t a = 0;
    int64_t b = 0;
    bool c = false;
    double d = 0;
    String16 e;
    std::string f;
    std::vector<uint8_t> g;
    UniqueFd h;
    sp<IBinder> i, j;
    const std::vector<uint8_t> bytes = {0, 1, 0xFF};
    // Values sit at the edges: INT64_MIN, a non-ASCII character in s16, an s8 with an embedded NUL
    // (hence the length-2 constructor), bytes 0 and 0xFF, stdin as the descriptor, a live binder
    // and a null one.
    ASSERT_EQ(
        proxy.echo(-7, INT64_MIN, true, 0.5, String16("s\u00e9"), std::string("\0x", 2), bytes,
                   STDIN_FILENO, counter, nullptr, &a, &b, &c, &d, &e, &f, &g, &h, &i, &j),
        quorlin::OK);
    EXPECT_EQ(a, -7);
    EXPECT_EQ(b, INT64_MIN);
    EXPECT_TRUE(c);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(e, String16("s\u00e9"));
    EXPECT_EQ(f, std::string("\0x", 2));
    EXPECT_EQ(g, bytes);
    EXPECT_GE(h.get(), 0);
    EXPECT_NE(h.get(), STDIN_FILENO) << "the caller keeps its descriptor";
    // The caller's stdin is still open after the call.
    EXPECT_GE(fcntl(STDIN_FILENO, F_GETFD), 0);
    // A binder comes back as the same object that was sent; a null one comes back null.
    EXPECT_EQ(i, sp<IBinder>(counter));
    EXPECT_EQ(j, nullptr);
}

// The call is local, so caller() holds this process's own uid and pid; outside any call its pid
// reads 0. The descriptor is the package-qualified name, and interfaceDescription is the normal
// form of the interface.
TEST(IdlGenerated, TheHandlerKnowsItsCallerAndTheServiceItsNormalForm) {
    const sp<EveryType> service = sp<EveryType>::make();
    int32_t uid = -1, pid = -1;
    ASSERT_EQ(example::types::IEveryTypeProxy(service).who(&uid, &pid), quorlin::OK);
    EXPECT_EQ(uid, static_cast<int32_t>(getuid()));
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(service->caller().pid, 0) << "outside a call";
    EXPECT_EQ(service->descriptor(), String16("example.types.IEveryType"));
    EXPECT_EQ(sp<Counter>::make()->interfaceDescription(),
              "interface example.ICounter\n"
              "  1 add(i32 delta)\n"
              "  2 count() -> (i32 value)\n"
              "  3 oneway post(s16 message, example.ICallback callback)\n"
              "  4 spawn() -> (example.ICounter counter)\n"
              "  5 snapshot() -> (fd file)\n");
}

// A call written by hand: the token (or not), then the entries.
status_t call(const sp<IBinder>& binder, uint32_t code, const char* token,
              void (*entries)(Parcel*)) {
    // The reply parcel is discarded; only the status of the transaction, sent with flags 0, is
    // returned.
    Parcel data, reply;
    // A null token leaves the token out, to test a call that lacks one.
    if (token != nullptr) {
        data.writeInterfaceToken(String16(token));
    }
    entries(&data);
    return binder->sendTransaction(code, data, &reply, 0);
}

TEST(IdlGenerated, TheServiceAnswersAMalformedCallWithAStatus) {
    const sp<IBinder> counter = sp<Counter>::make();
    const auto delta = [](Parcel* data) { data->writeInt32(1); };
    const auto nothing = [](Parcel*) {};
    // Code 1 is add, which takes one i32, so the token and one int32 form the only well-formed
    // call here.
    EXPECT_EQ(call(counter, 1, "example.ICounter", delta), quorlin::OK);
    EXPECT_EQ(call(counter, 1, nullptr, delta), quorlin::BAD_VALUE) << "no token";
    EXPECT_EQ(call(counter, 1, "example.ICallback", delta), quorlin::BAD_VALUE) << "wrong token";
    // A string where add expects an i32 gives BAD_TYPE, while no entry at all gives
    // NOT_ENOUGH_DATA.
    EXPECT_EQ(call(counter, 1, "example.ICounter",
                   [](Parcel* data) { data->writeString16(String16("1")); }),
              quorlin::BAD_TYPE);
    EXPECT_EQ(call(counter, 1, "example.ICounter", nothing), quorlin::NOT_ENOUGH_DATA);
    EXPECT_EQ(call(counter, 1, "example.ICounter",
                   [](Parcel* data) {
                       data->writeInt32(1);
                       data->writeInt32(2);
                   }),
              quorlin::BAD_VALUE)
        << "an entry left over";
    // Code 2 is count, which takes no input, so the int32 is left over and the call is refused.
    EXPECT_EQ(call(counter, 2, "example.ICounter", delta), quorlin::BAD_VALUE);
    EXPECT_EQ(call(counter, 6, "example.ICounter", nothing), quorlin::UNKNOWN_TRANSACTION);
    // Here an unknown code with no token still gives UNKNOWN_TRANSACTION, not BAD_VALUE: the code
    // is judged before the token.
    EXPECT_EQ(call(counter, 0x00FFFFFF, nullptr, nothing), quorlin::UNKNOWN_TRANSACTION);

    int32_t value = 0;
    ASSERT_EQ(example::ICounterProxy(counter).count(&value), quorlin::OK);
    // Had any refused call reached add, the sum would be above 1.
    EXPECT_EQ(value, 1) << "only the well-formed call ran";
}

TEST(IdlGenerated, AProxyWithoutAnObjectAnswersDeadObject) {
    int32_t value = 0;
    // A proxy made on a null binder answers DEAD_OBJECT without any call being made.
    EXPECT_EQ(example::ICounterProxy(nullptr).count(&value), quorlin::DEAD_OBJECT);
}

}  // namespace
