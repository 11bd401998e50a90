// quorlin-idl's run: its options, the files read and checked, the output
// written. Apart from main() so that tests run it in process.
#pragma once

#include <string>
#include <vector>

namespace quorlin::idl {

constexpr int kExitBadInput = 1;  // a bad file, or one that cannot be read or written
constexpr int kExitUsage = 2;

// Runs with the words after the program's name; writes to aout and aerr
// and returns the exit status.
int runCompiler(const std::vector<std::string>& arguments);

}  // namespace quorlin::idl
