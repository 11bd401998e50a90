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
        run.failManager(status);
        return;
    }
    aout << "Service " << name << (status == OK ? ": found" : ": not found") << endl;
}

// A lookup that fails on the way keeps its line, with nothing in brackets
// as for a service that is gone; the failure is reported once, after the
// listing. The platform may overlap the lookups and the queries; the lines
// come out in the manager's order all the same.
void runList(Invocation& run) {
    std::vector<ServiceListing> listing;
    if (const status_t status = run.serviceManager->listInterfaces(&listing, run.timeout);
        status != OK) {
        run.failManager(status);
        return;
    }
    aout << "Found " << static_cast<uint32_t>(listing.size()) << " services:" << endl;
    status_t lookupFailure = OK;
    for (uint32_t i = 0; i < listing.size(); ++i) {
        const ServiceListing& line = listing[i];
        if (!managerAnswered(line.lookup) && lookupFailure == OK) {
            lookupFailure = line.lookup;
        }
        aout << i << "\t" << narrowToAscii(line.name) << ": [";
        aout << narrowToAscii(line.interface) << "]" << endl;
    }
    if (lookupFailure != OK) {
        run.failManager(lookupFailure);
    }
}

}  // namespace quorlin::tool
