// A platform without a service manager: defaultServiceManager() is empty.
#include "quorlin/service_manager.h"

namespace quorlin {

sp<ServiceManager> defaultServiceManager() {
    return nullptr;
}

}  // namespace quorlin
