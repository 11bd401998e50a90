// counter-caller: calls each method of "example-counter" once, through the
// proxy quorlin-idl generates, and prints what it answered.
#include <quorlin/service.h>
#include <quorlin/service_manager.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "ICallback.h"
#include "ICounter.h"

using namespace quorlin;

// The object the counter's post() tells; it lives in this process, and the
// counter reaches it through the reference the call carried.
class Callback : public example::ICallbackService {
  public:
    // Fulfils the promise that wait() blocks on; a std::promise takes one value, so only the first
    // notify can set it.
    status_t notify(const String16& message) override {
        mMessage.set_value(toUtf8(message));
        return OK;
    }
    // Blocks until notify has run, which may be after post() has already returned; get_future may
    // be taken once, so wait() is meant to be called once.
    std::string wait() { return mMessage.get_future().get(); }

  private:
    std::promise<std::string> mMessage;
};

// Returns 1 so that main can hand it back as the exit status after naming the failed step.
int fail(const char* what, status_t status) {
    std::fprintf(stderr, "counter-caller: %s: %s\n", what, statusName(status).c_str());
    return 1;
}

int main() {
    const sp<ServiceManager> manager = defaultServiceManager();
    // With no service manager the proxy is given a null reference.
    const example::ICounterProxy counter(
        manager != nullptr ? manager->findService(String16("example-counter")) : nullptr);
    int32_t value = 0;
    if (const status_t status = counter.add(5); status != OK) {
        return fail("add", status);
    }
    if (const status_t status = counter.count(&value); status != OK) {
        return fail("count", status);
    }
    std::printf("count after add(5): %d\n", value);

    const sp<Callback> callback = sp<Callback>::make();
    if (const status_t status = counter.post(String16("hello"), callback); status != OK) {
        return fail("post", status);
    }
    std::printf("post told the callback: %s\n", callback->wait().c_str());

    sp<IBinder> spawned;
    if (const status_t status = counter.spawn(&spawned); status != OK) {
        return fail("spawn", status);
    }
    // A fresh proxy over the returned reference, so this count goes to the new counter rather than
    // the first.
    if (const status_t status = example::ICounterProxy(spawned).count(&value); status != OK) {
        return fail("count of the spawned counter", status);
    }
    std::printf("a spawned counter counts from %d\n", value);

    UniqueFd file;
    if (const status_t status = counter.snapshot(&file); status != OK) {
        return fail("snapshot", status);
    }
    // One byte is left zero so the text stays terminated: after add(5) the snapshot is "5\n",
    // which already ends the printed line.
    char text[16] = {};
    if (pread(file.get(), text, sizeof(text) - 1, 0) <= 0) {
        return fail("reading the snapshot", UNKNOWN_ERROR);
    }
    std::printf("snapshot: %s", text);
    return 0;
}
