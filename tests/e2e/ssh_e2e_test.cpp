// Programs run at the far end of a real SSH connection, each test with a
// private sshd of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "process.h"
#include "ssh_server.h"

namespace quorlin::testing {
namespace {

class SshE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        if (!SshServer::available(&reason)) {
            // CI installs what these tests need: there they must run.
            if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') {
                FAIL() << reason;
            }
            GTEST_SKIP() << reason;
        }
        std::string error;
        ASSERT_TRUE(server_.start(&error)) << error;
    }

    ProcessResult runRemote(const std::vector<std::string>& command) {
        std::vector<std::string> argv = server_.sshCommand();
        argv.insert(argv.end(), command.begin(), command.end());
        return runProcess(argv);
    }

    SshServer server_;
};

// Every byte value, in an order that no off-by-one or dropped block keeps.
std::string randomBytes(size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

TEST_F(SshE2e, RunsTheCommandAsTheServersUserAndPassesItsStreamsThrough) {
    const ProcessResult id = runRemote({"id", "-u"});
    ASSERT_EQ(id.status, 0) << id.err << server_.log();
    EXPECT_EQ(id.out, std::to_string(server_.uid()) + "\n");

    const std::string input = randomBytes(1 << 20);
    const std::string inputPath = server_.folder() + "/input";
    std::ofstream(inputPath, std::ios::binary) << input;
    const ProcessResult echoed =
        runProcess({"sh", "-c", server_.sshCommandLine() + " cat < " + inputPath});
    ASSERT_EQ(echoed.status, 0) << echoed.err << server_.log();
    EXPECT_TRUE(echoed.out == input) << "got " << echoed.out.size() << " bytes back";
}

}  // namespace
}  // namespace quorlin::testing
