// check SERVICE and list: what is registered, and the interfaces it implements.
#include "read_commands.h"

#include "interface_query.h"
#include "quorlin/text_output.h"

namespace quorlin::tool {

void runCheck(Invocation& run) {
    ++run.cursor;
    if (!run.hasWord()) {
        run.failCommandLine();
        aerr << "quorlin: No service specified for check" << endl;
        printUsage();
        return;
    }
    const char* name = run.takeWord();
    const sp<IBinder> service = run.serviceManager->findService(String16(name));
    aout << "Service " << name << (service != nullptr ? ": found" : ": not found") << endl;
}

void runList(Invocation& run) {
    const Vector<String16> names = run.serviceManager->serviceNames();
    aout << "Found " << static_cast<uint32_t>(names.size()) << " services:" << endl;
    for (uint32_t i = 0; i < names.size(); ++i) {
        const String16 name = names[i];
        const sp<IBinder> service = run.serviceManager->findService(name);
        aout << i << "\t" << narrowToAscii(name) << ": [";
        aout << narrowToAscii(queryInterfaceName(service)) << "]" << endl;
    }
}

}  // namespace quorlin::tool
