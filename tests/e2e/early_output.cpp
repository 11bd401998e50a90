// A program with a static object that writes to aout before main and after
// it: the standard streams must serve it whichever file the linker set up
// first (this one comes before the platform library).
#include "quorlin/text_output.h"

namespace {

struct EarlyWriter {
    EarlyWriter() { quorlin::aout << "before main" << quorlin::endl; }
    ~EarlyWriter() { quorlin::aout << "after main" << quorlin::endl; }
};

EarlyWriter gEarlyWriter;

}  // namespace

int main() {
    quorlin::aout << "in main" << quorlin::endl;
    return 0;
}
