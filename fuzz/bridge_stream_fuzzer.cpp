// The far end of a bridge sends whatever the input says: the bridge reads
// it, answers what it can, and ends with a message when it cannot go on,
// never with a crash, a hang or a leaked descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input fits a pipe's buffer whole, so it is written before the
    // bridge starts and the stream then ends.
    if (size > 60 * 1024) {
        return 0;
    }
    const size_t before = quorlin::fuzz::openDescriptors();
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        std::abort();
    }
    if (size > 0 && write(input[1], data, size) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    close(input[1]);
    {
        quorlin::bridge::Relay::Options options;
        options.input = input[0];
        options.output = output[1];
        // No manager answers there: every channel the input opens is
        // refused, and frames for it meet a closed channel.
        options.managerPath = "/nonexistent/quorlin-fuzz/manager.sock";
        quorlin::bridge::Relay relay(std::move(options));
        relay.run();
    }
    close(input[0]);
    close(output[0]);
    close(output[1]);
    // The bridge keeps no descriptor it was done with.
    FUZZ_CHECK(quorlin::fuzz::openDescriptors() == before);
    return 0;
}
