// greeter: a service of one call. Code 1 with a string answers "Hello, " and the string.
#include <quorlin/service.h>

using namespace quorlin;

class Greeter : public Service {
  public:
    Greeter() : Service(String16("example.IGreeter")) {}

    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/,
                           const CallerIdentity& /*caller*/) override {
        String16 token, name;
        if (code != 1 || data.readInterfaceToken(&token) != OK || token != descriptor() ||
            data.readString16(&name) != OK) {
            return BAD_VALUE;
        }
        reply->writeString16(u"Hello, " + name.units());
        return OK;
    }
};

int main() {
    ServiceHost host;
    if (host.connect() != OK || host.addService(String16("greeter"), sp<Greeter>::make()) != OK) {
        return 1;
    }
    return host.serve() == OK ? 0 : 1;
}
