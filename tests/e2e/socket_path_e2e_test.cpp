// What the manager does with whatever is found at its socket path: it never
// removes what is not its own stale socket, and never listens where another
// user could swap the socket under it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform_fixture.h"
#include "unix_socket.h"

namespace quorlin::testing {
namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

ProcessResult runManagerAt(const std::string& path) {
    RunOptions bounded;
    bounded.timeout = 5000ms;
    return runProcess({programPath("quorlin-servicemanager"), "--socket", path}, bounded);
}

struct PathCase {
    const char* what;
    // Makes what is found in `folder`; returns the socket path to use.
    std::function<std::string(const std::string& folder)> prepare;
    // The refusal, with FOLDER standing for the test's folder.
    const char* refusal;
    // What must still be there afterwards, under the folder.
    std::vector<const char*> untouched;
};

// What ctest shows for each case.
void PrintTo(const PathCase& path, std::ostream* out) {
    *out << path.what;
}

class SocketPath : public PlatformTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SocketPath, IsRefusedAndNothingThereIsRemoved) {
    const std::string base = folder + "/case";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    const std::string path = GetParam().prepare(base);
    const ProcessResult refused = runManagerAt(path);
    EXPECT_EQ(refused.status, 1) << GetParam().what;
    std::string expected = GetParam().refusal;
    expected.replace(expected.find("FOLDER"), 6, base);
    EXPECT_EQ(refused.err, "quorlin-servicemanager: " + expected + "\n") << GetParam().what;
    for (const char* name : GetParam().untouched) {
        EXPECT_TRUE(exists(base + "/" + name)) << GetParam().what << ": " << name;
    }
}

std::string staleSocket(const std::string& path) {
    ipc::UniqueFd socket;
    EXPECT_EQ(ipc::listenUnix(path, 0600, &socket), 0);
    return path;  // closed here: the file stays and nothing answers there
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SocketPath,
    ::testing::Values(PathCase{"a folder",
                               [](const std::string& base) {
                                   mkdir((base + "/m.sock").c_str(), 0755);
                                   return base + "/m.sock";
                               },
                               "FOLDER/m.sock exists and is not a socket",
                               {"m.sock"}},
                      PathCase{"a named pipe",
                               [](const std::string& base) {
                                   mkfifo((base + "/m.sock").c_str(), 0600);
                                   return base + "/m.sock";
                               },
                               "FOLDER/m.sock exists and is not a socket",
                               {"m.sock"}},
                      PathCase{"a symbolic link to a stale socket",
                               [](const std::string& base) {
                                   staleSocket(base + "/real.sock");
                                   symlink((base + "/real.sock").c_str(),
                                           (base + "/m.sock").c_str());
                                   return base + "/m.sock";
                               },
                               "FOLDER/m.sock is a symbolic link",
                               {"m.sock", "real.sock"}},
                      PathCase{"a dangling symbolic link",
                               [](const std::string& base) {
                                   symlink((base + "/nowhere").c_str(), (base + "/m.sock").c_str());
                                   return base + "/m.sock";
                               },
                               "FOLDER/m.sock is a symbolic link",
                               {"m.sock"}},
                      PathCase{"a folder reached through a link to one that others may write",
                               [](const std::string& base) {
                                   mkdir((base + "/open").c_str(), 0777);
                                   chmod((base + "/open").c_str(), 0777);
                                   symlink((base + "/open").c_str(), (base + "/via").c_str());
                                   return base + "/via/m.sock";
                               },
                               "folder FOLDER/via is writable by others",
                               {"open", "via"}}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return caseName(info.param.what); });

using SocketFile = PlatformTest;

// A manager that stops removes its socket file only while it is still its
// own: one started after it at the same path keeps its socket.
TEST_F(SocketFile, AStoppingManagerLeavesASuccessorsSocketAlone) {
    ASSERT_EQ(unlink(socketPath.c_str()), 0);  // the first manager still runs
    const pid_t first = managerPid;
    managerPid = -1;
    ASSERT_GT(startManager(), 0);
    kill(first, SIGTERM);
    EXPECT_EQ(waitForProcess(first, 5000ms), 0);
    EXPECT_TRUE(exists(socketPath));
    EXPECT_EQ(quorlin({"list"}).out, "Found 0 services:\n");
}

}  // namespace
}  // namespace quorlin::testing
