// call: resolve the service, check it answers, send the transaction, print the reply.
#include "call_command.h"

#include "call_arguments.h"
#include "interface_query.h"
#include "quorlin/text_output.h"

namespace quorlin::tool {

namespace {

// Sends the transaction and prints its result line. A failure is not
// success: it is named on aerr and raises the exit status.
void sendAndPrint(Invocation& run, const sp<IBinder>& service, uint32_t code, const Parcel& data) {
    Parcel reply;
    const status_t status = service->sendTransaction(code, data, &reply, 0, run.timeout);
    aout << "Result: ";
    reply.print(aout, 0);
    aout << endl;
    if (status != OK) {
        run.failCommandLine();
        aerr << "quorlin: Transaction failed: " << statusName(status) << endl;
    }
}

}  // namespace

void runCall(Invocation& run) {
    ++run.cursor;
    if (run.argc - run.cursor < 2) {
        run.failCommandLine();
        aerr << (run.hasWord() ? "quorlin: No code specified for call"
                               : "quorlin: No service specified for call")
             << endl;
        printUsage();
        return;
    }
    const char* name = run.takeWord();
    // Only the manager's NAME_NOT_FOUND says the service does not exist; a
    // manager that could not answer must not be reported as that answer.
    sp<IBinder> service;
    const status_t lookup = run.serviceManager->lookupService(String16(name), &service);
    if (lookup != OK && lookup != NAME_NOT_FOUND) {
        run.failManager(lookup);
        return;
    }
    const String16 interface = queryInterfaceName(service, run.timeout);
    const uint32_t code = static_cast<uint32_t>(parseNumber(run.takeWord()));
    if (service == nullptr || interface.empty()) {
        run.failCommandLine();
        aerr << "quorlin: Service " << name << " does not exist" << endl;
        return;
    }
    Parcel data;
    data.writeInterfaceToken(interface);
    appendCallArguments(run, data);
    sendAndPrint(run, service, code, data);
    if (run.showUsage) {
        printUsage();
    }
}

}  // namespace quorlin::tool
