// A private OpenSSH server: keys, configuration, a non-root sshd, its end.
#include "ssh_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "process.h"

namespace quorlin::testing {

namespace {

constexpr const char* kServerProgram = "/usr/sbin/sshd";
// A port taken by someone else between our probe and sshd's bind makes
// sshd exit; a fresh port almost never loses that race twice.
constexpr int kPortAttempts = 5;
constexpr std::chrono::seconds kStartTimeout{10};

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool findAccount(Account* account, std::string* reason) {
    const bool root = geteuid() == 0;
    const passwd* entry = root ? getpwnam(SshServer::kUserForRoot) : getpwuid(geteuid());
    if (entry == nullptr) {
        *reason = root ? std::string("no user ") + SshServer::kUserForRoot +
                             " for the test sshd (scripts/test.sh makes it)"
                       : "the current user has no passwd entry";
        return false;
    }
    *account = {entry->pw_name, entry->pw_uid, entry->pw_gid};
    return true;
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Asks the kernel for a port nobody holds right now.
std::uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

std::string shellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

struct ProcessEntry {
    pid_t parent = 0;
    std::string name;
};

// /proc/PID/stat: the name sits in parentheses and may hold spaces or
// parentheses itself, so the fields are counted from the last ')'.
bool readProcessEntry(pid_t pid, ProcessEntry* entry) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state >> entry->parent;
    entry->name = stat.substr(open + 1, close - open - 1);
    return static_cast<bool>(fields) && state != "Z";
}

std::map<pid_t, ProcessEntry> allProcesses() {
    std::map<pid_t, ProcessEntry> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return processes;
    }
    while (const dirent* item = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(item->d_name));
        ProcessEntry entry;
        if (pid > 0 && readProcessEntry(pid, &entry)) {
            processes[pid] = entry;
        }
    }
    closedir(proc);
    return processes;
}

std::vector<pid_t> descendantsOf(pid_t root, const std::map<pid_t, ProcessEntry>& processes) {
    std::vector<pid_t> found{root};
    for (size_t next = 0; next < found.size(); ++next) {
        for (const auto& [pid, entry] : processes) {
            if (entry.parent == found[next]) {
                found.push_back(pid);
            }
        }
    }
    found.erase(found.begin());
    return found;
}

bool alive(pid_t pid) {
    ProcessEntry entry;
    return readProcessEntry(pid, &entry);
}

}  // namespace

bool SshServer::available(std::string* reason) {
    if (access(kServerProgram, X_OK) != 0) {
        *reason = std::string("no ") + kServerProgram + " (Debian: openssh-server)";
        return false;
    }
    for (const char* client : {"ssh", "ssh-keygen"}) {
        if (!onPath(client)) {
            *reason = std::string("no ") + client + " on PATH (Debian: openssh-client)";
            return false;
        }
    }
    Account account;
    return findAccount(&account, reason);
}

SshServer::~SshServer() {
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool SshServer::start(std::string* error) {
    Account account;
    if (!findAccount(&account, error)) {
        return false;
    }
    user_ = account.name;
    uid_ = account.uid;
    gid_ = account.gid;
    return makeFolder(error) && makeKeys(error) && startOnFreePort(error);
}

std::vector<std::string> SshServer::sshCommand() const {
    // No configuration file and no identity but ours: what the machine's or
    // the user's ssh setup holds must not change what a test sees.
    return {"ssh",
            "-F",
            "/dev/null",
            "-p",
            std::to_string(port_),
            "-i",
            folder_ + "/client_key",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "LogLevel=ERROR",
            user_ + "@127.0.0.1"};
}

std::string SshServer::sshCommandLine() const {
    std::string line;
    for (const std::string& word : sshCommand()) {
        if (!line.empty()) {
            line += ' ';
        }
        line += shellQuoted(word);
    }
    return line;
}

std::string SshServer::log() const {
    return readFile(folder_ + "/sshd.log");
}

void SshServer::killSessions() {
    if (pid_ <= 0) {
        return;
    }
    // Every sshd below the listener carries a connection (a session's
    // monitor, or the process that holds its socket after login); the rest
    // are remote commands, left to see their streams end.
    const std::map<pid_t, ProcessEntry> processes = allProcesses();
    std::vector<pid_t> sessions;
    for (const pid_t pid : descendantsOf(pid_, processes)) {
        if (processes.at(pid).name == "sshd") {
            sessions.push_back(pid);
            kill(pid, SIGKILL);
        }
    }
    eventually([&] {
        for (const pid_t pid : sessions) {
            if (alive(pid)) {
                return false;
            }
        }
        return true;
    });
}

std::string SshServer::installForUser(const std::string& programPath) {
    const std::string bin = folder_ + "/bin";
    std::string ignored;
    if ((mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST) || !giveToUser(bin, &ignored)) {
        return "";
    }
    const std::string copy = bin + "/" + std::filesystem::path(programPath).filename().string();
    std::error_code failed;
    std::filesystem::copy_file(programPath, copy, std::filesystem::copy_options::overwrite_existing,
                               failed);
    if (failed || chmod(copy.c_str(), 0755) != 0 || !giveToUser(copy, &ignored)) {
        return "";
    }
    return copy;
}

// Under /tmp rather than $TMPDIR: the server's user must be able to reach
// the folder, and a TMPDIR under a home it cannot enter would hide it.
bool SshServer::makeFolder(std::string* error) {
    char pattern[] = "/tmp/quorlin-ssh.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        *error = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    folder_ = pattern;
    return giveToUser(folder_, error);
}

bool SshServer::makeKeys(std::string* error) {
    for (const char* name : {"host_key", "client_key"}) {
        const ProcessResult made =
            runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", folder_ + "/" + name});
        if (made.status != 0) {
            *error = "ssh-keygen failed: " + made.err;
            return false;
        }
    }
    const std::string authorized = folder_ + "/authorized_keys";
    if (!writeFile(authorized, readFile(folder_ + "/client_key.pub"))) {
        *error = "cannot write " + authorized;
        return false;
    }
    // sshd reads its host key as the server's user and refuses one that
    // others may read.
    return giveToUser(folder_ + "/host_key", error) && giveToUser(authorized, error);
}

bool SshServer::startOnFreePort(std::string* error) {
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        port_ = freePort();
        if (port_ == 0) {
            *error = std::string("no free port on 127.0.0.1: ") + strerror(errno);
            return false;
        }
        if (!writeConfig(error)) {
            return false;
        }
        pid_ = spawnServer();
        if (pid_ < 0) {
            *error = std::string("fork: ") + strerror(errno);
            return false;
        }
        if (waitUntilListening(error)) {
            return true;
        }
        if (log().find("Address already in use") == std::string::npos) {
            return false;
        }
    }
    return false;
}

bool SshServer::giveToUser(const std::string& path, std::string* error) const {
    if (geteuid() != 0 || chown(path.c_str(), uid_, gid_) == 0) {
        return true;
    }
    *error = "chown " + path + ": " + strerror(errno);
    return false;
}

// What a server that is not root needs: no PAM, no checks of file owners it
// cannot satisfy, no pid file outside the folder, keys only.
bool SshServer::writeConfig(std::string* error) const {
    const std::string path = folder_ + "/sshd_config";
    std::ostringstream config;
    config << "ListenAddress 127.0.0.1\n"
           << "Port " << port_ << "\n"
           << "HostKey " << folder_ << "/host_key\n"
           << "AuthorizedKeysFile " << folder_ << "/authorized_keys\n"
           << "AllowUsers " << user_ << "\n"
           << "PidFile none\n"
           << "UsePAM no\n"
           << "StrictModes no\n"
           << "PubkeyAuthentication yes\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n"
           << "UseDNS no\n"
           << "PrintMotd no\n"
           << "PrintLastLog no\n";
    if (!writeFile(path, config.str())) {
        *error = "cannot write " + path;
        return false;
    }
    return giveToUser(path, error);
}

// Forks and drops to the server's user before sshd runs; between fork and
// exec only calls that are safe in the child of a threaded process.
pid_t SshServer::spawnServer() const {
    const std::string logPath = folder_ + "/sshd.log";
    const std::string configPath = folder_ + "/sshd_config";
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* argv[] = {kServerProgram, "-D", "-e", "-f", configPath.c_str(), nullptr};
    const bool root = geteuid() == 0;
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        signal(SIGPIPE, SIG_DFL);
        setsid();
        // What a killed session leaves running comes to the listener, which
        // reaps it, and stays below it for stop() to find.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (root && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
                     setuid(0) == 0)) {
            static const char kRefused[] = "cannot drop to the server's user\n";
            (void)!write(2, kRefused, sizeof(kRefused) - 1);
            _exit(127);
        }
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(log);
    close(null);
    return pid;
}

// sshd names the port once it listens there, and exits when it cannot.
bool SshServer::waitUntilListening(std::string* error) {
    const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(listening) != std::string::npos) {
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *error = "sshd exited: " + log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    *error = "sshd did not listen within " + std::to_string(kStartTimeout.count()) + " s: " + log();
    return false;
}

void SshServer::stop() {
    if (pid_ <= 0) {
        return;
    }
    // Stopped first, the listener cannot start a connection that the
    // snapshot below would miss.
    kill(pid_, SIGSTOP);
    for (const pid_t pid : descendantsOf(pid_, allProcesses())) {
        kill(pid, SIGKILL);
    }
    kill(pid_, SIGKILL);
    waitForProcess(pid_, std::chrono::milliseconds(5000));
    pid_ = -1;
}

}  // namespace quorlin::testing
