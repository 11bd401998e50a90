// quorlin-idl: compiles interface files into a proxy and a service base
// class per interface.
#include <string>
#include <vector>

#include "compiler.h"
#include "quorlin/text_output.h"

int main(int argc, char* argv[]) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = quorlin::idl::runCompiler(arguments);
    quorlin::aout.flush();
    quorlin::aerr.flush();
    return status;
}
