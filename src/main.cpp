// quorlin: list, check and call the services of the platform.
#include <csignal>

#include "entry.h"

int main(int argc, char* argv[]) {
    // A reader that goes away (quorlin list | head -1) or a service that
    // closes its end must give an error, not kill the tool.
    std::signal(SIGPIPE, SIG_IGN);
    return quorlin::tool::runQuorlin(argc, argv);
}
