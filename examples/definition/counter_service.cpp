// counter-service: registers "example-counter", an example.ICounter as the
// interface language's documentation defines it.
#include <quorlin/service.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "ICallback.h"
#include "ICounter.h"

using namespace quorlin;

class Counter : public example::ICounterService {
  public:
    status_t add(int32_t delta) override {
        mValue += delta;
        return OK;
    }
    status_t count(int32_t* value) override {
        *value = mValue;
        return OK;
    }
    // One way: the caller goes on at once, and the callback is told later.
    status_t post(const String16& message, const sp<IBinder>& callback) override {
        return example::ICallbackProxy(callback).notify(message);
    }
    // A new counter, which lives as long as some process holds it.
    status_t spawn(sp<IBinder>* counter) override {
        *counter = sp<Counter>::make();
        return OK;
    }
    // The count as text, in a file of its own that the caller reads.
    status_t snapshot(UniqueFd* file) override {
        const std::string text = std::to_string(mValue.load()) + "\n";
        *file = UniqueFd(memfd_create("count", MFD_CLOEXEC));
        if (!file->valid() || pwrite(file->get(), text.data(), text.size(), 0) < 0) {
            return UNKNOWN_ERROR;
        }
        return OK;
    }

  private:
    std::atomic<int32_t> mValue{0};
};

int main() {
    ServiceHost host;
    if (host.connect() != OK ||
        host.addService(String16("example-counter"), sp<Counter>::make()) != OK) {
        return 1;
    }
    return host.serve() == OK ? 0 : 1;
}
