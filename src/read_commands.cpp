// check SERVICE and list: what is registered, and the interfaces it implements.
#include "read_commands.h"

#include "interface_query.h"
#include "quorlin/text_output.h"

namespace quorlin::tool {

namespace {

// NAME_NOT_FOUND is an answer; any other failure means the manager could not
// give one, and the command's output would be a guess.
bool managerAnswered(status_t status) {
    return status == OK || status == NAME_NOT_FOUND;
}

void reportManagerFailure(Invocation& run, status_t status) {
    run.exitStatus = kExitManagerFailed;
    aerr << "quorlin: Service manager failed: " << statusName(status) << endl;
}

}  // namespace

void runCheck(Invocation& run) {
    ++run.cursor;
    if (!run.hasWord()) {
        run.failCommandLine();
        aerr << "quorlin: No service specified for check" << endl;
        printUsage();
        return;
    }
    const char* name = run.takeWord();
    sp<IBinder> service;
    const status_t status = run.serviceManager->lookupService(String16(name), &service);
    if (!managerAnswered(status)) {
        reportManagerFailure(run, status);
        return;
    }
    aout << "Service " << name << (status == OK ? ": found" : ": not found") << endl;
}

// A lookup that fails on the way keeps its line, with nothing in brackets
// as for a service that is gone; the failure is reported once, after the
// listing.
void runList(Invocation& run) {
    Vector<String16> names;
    if (const status_t status = run.serviceManager->listServices(&names); status != OK) {
        reportManagerFailure(run, status);
        return;
    }
    aout << "Found " << static_cast<uint32_t>(names.size()) << " services:" << endl;
    status_t lookupFailure = OK;
    for (uint32_t i = 0; i < names.size(); ++i) {
        const String16 name = names[i];
        sp<IBinder> service;
        const status_t status = run.serviceManager->lookupService(name, &service);
        if (!managerAnswered(status) && lookupFailure == OK) {
            lookupFailure = status;
        }
        aout << i << "\t" << narrowToAscii(name) << ": [";
        aout << narrowToAscii(queryInterfaceName(service, run.timeout)) << "]" << endl;
    }
    if (lookupFailure != OK) {
        reportManagerFailure(run, lookupFailure);
    }
}

}  // namespace quorlin::tool
