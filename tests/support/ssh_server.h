// A private OpenSSH server on 127.0.0.1 for end-to-end tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorlin::testing {

// One sshd in a private folder that goes with it: its host key, the one
// client key it accepts, its configuration and its log. An sshd that is not
// root logs in only its own user, and a test must never log in as root: run
// by root, the server runs as kUserForRoot; otherwise as the current user.
class SshServer {
  public:
    static constexpr const char* kUserForRoot = "quorlin-ssh";

    // Whether a server can run here; when not, `reason` says what is missing.
    static bool available(std::string* reason);

    SshServer() = default;
    // Stops the server and whatever it still runs, and removes the folder.
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Makes the folder and the keys, then starts sshd on a free port and
    // waits until it listens.
    bool start(std::string* error);

    // The argv prefix that runs a command there: append the command's words.
    std::vector<std::string> sshCommand() const;
    // The same, quoted for a shell.
    std::string sshCommandLine() const;

    const std::string& user() const { return user_; }
    uid_t uid() const { return uid_; }
    const std::string& folder() const { return folder_; }
    std::uint16_t port() const { return port_; }
    // What sshd wrote, for a failure's message.
    std::string log() const;

    // Kills the server's per-connection processes, as a dropped connection
    // would: each client's ssh ends, and each remote command sees its
    // streams close. The listener stays.
    void killSessions();

    // Copies a program where the server's user may run it (a build tree
    // under /root is closed to that user); returns the copy's path, or an
    // empty string when it could not be copied.
    std::string installForUser(const std::string& programPath);

  private:
    bool makeFolder(std::string* error);
    bool makeKeys(std::string* error);
    bool startOnFreePort(std::string* error);
    bool giveToUser(const std::string& path, std::string* error) const;
    bool writeConfig(std::string* error) const;
    pid_t spawnServer() const;
    bool waitUntilListening(std::string* error);
    void stop();

    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quorlin::testing
