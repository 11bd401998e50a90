// Children, /proc readings and the echo service that the load runs share.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "load.h"
#include "quorlin/ipc.h"
#include "unix_socket.h"

namespace quorlin::load {

// Counts the entries of /proc/<pid>/fd and reads the VmRSS and RssAnon lines of
// /proc/<pid>/status, both in kB. A folder or file that cannot be opened leaves its fields as
// Usage starts them.
Usage usageOf(pid_t pid) {
    Usage usage;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (DIR* folder = opendir((proc + "/fd").c_str())) {
        while (const dirent* entry = readdir(folder)) {
            // Names starting with '.' are skipped, so "." and ".." are not counted as descriptors.
            usage.descriptors += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(folder);
    }
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The 6 skips "VmRSS:", and strtoul skips the blanks and stops at " kB": "VmRSS:
            // 1234 kB" gives 1234.
            usage.residentKb = std::strtoul(line.c_str() + 6, nullptr, 10);
        } else if (line.rfind("RssAnon:", 0) == 0) {
            // The 8 skips "RssAnon:".
            usage.anonymousKb = std::strtoul(line.c_str() + 8, nullptr, 10);
        }
    }
    return usage;
}

extern "C" char** environ;

Child::Child(const std::vector<std::string>& argv, const std::string& socketPath) {
    // Everything the child needs is made before fork(): in a process with
    // threads, the child may only exec.
    std::vector<std::string> words = argv;
    std::vector<char*> arguments;
    for (std::string& word : words) {
        arguments.push_back(word.data());
    }
    arguments.push_back(nullptr);
    // The manager variable goes first, and any inherited entry for the same name is dropped. The
    // strncmp compares the name plus its '=', so with a name X, "X=old" is dropped but "XY=1" is
    // kept.
    std::string variable = std::string(ipc::kServiceManagerVariable) + "=" + socketPath;
    std::vector<char*> environment{variable.data()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, variable.c_str(), std::strlen(ipc::kServiceManagerVariable) + 1) !=
            0) {
            environment.push_back(*entry);
        }
    }
    environment.push_back(nullptr);
    // Thanks to O_CLOEXEC this descriptor closes at exec, while the dup2 copies on 0, 1 and 2 stay
    // open, so the program runs with its stdio on /dev/null.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    mPid = fork();
    if (mPid == 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execve(arguments[0], arguments.data(), environment.data());
        // Reached only if execve fails; _exit skips the exit handlers and buffers copied from the
        // parent.
        _exit(127);
    }
    close(null);
}

// The moved-from child gets -1, so its destructor kills nothing.
Child::Child(Child&& other) noexcept : mPid(std::exchange(other.mPid, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    // The process this object held passes to `other`, whose destructor then kills and reaps it.
    std::swap(mPid, other.mPid);
    return *this;
}

// Kills the child with SIGKILL and waits up to 5 seconds to reap it.
Child::~Child() {
    if (mPid > 0) {
        kill(SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
}

bool Child::running() {
    // A pid means the child ended and was reaped; -1 means it is not a child to wait for. Either
    // way it counts as gone.
    if (mPid > 0 && waitpid(mPid, nullptr, WNOHANG) != 0) {
        mPid = -1;  // it ended and is reaped now
    }
    return mPid > 0;
}

void Child::kill(int signal) {
    if (mPid > 0) {
        ::kill(mPid, signal);
    }
}

// Polls every 2 ms. Returns true once the child is reaped or waitpid fails, and false at the
// deadline with mPid kept. A zero timeout still checks once.
bool Child::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (mPid > 0) {
        const pid_t done = waitpid(mPid, nullptr, WNOHANG);
        if (done == mPid || done < 0) {
            mPid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Starts the service manager with its socket in a new temporary folder, then tries to connect up
// to 500 times, 10 ms apart, about 5 seconds. It returns false if the socket never accepts.
bool startPlatform(const Options& options, Platform* platform) {
    char pattern[] = "/tmp/quorlin-load.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return false;
    }
    // mkdtemp has replaced the XXXXXX in `pattern` with the folder's real name.
    platform->folder = pattern;
    platform->socketPath = platform->folder + "/manager.sock";
    platform->manager =
        Child({options.binFolder + "/quorlin-servicemanager", "--socket", platform->socketPath},
              platform->socketPath);
    for (int tries = 0; tries < 500; ++tries) {
        ipc::UniqueFd probe;
        if (ipc::connectUnix(platform->socketPath, &probe) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

sp<IBinder> lookUpService(const std::string& path, const String16& name) {
    sp<SocketServiceManager> client;
    sp<IBinder> binder;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Once connected, the client is kept, so later tries only repeat the lookup. Gives up
        // after 5 seconds with nullptr.
        if ((client != nullptr || SocketServiceManager::connect(path, &client) == OK) &&
            client->lookupService(name, &binder) == OK) {
            return binder;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

status_t EchoService::onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                                    const CallerIdentity&) {
    // The reply is the code as an int32 followed by the request's bytes, which isEchoOf rebuilds.
    reply->writeInt32(static_cast<int32_t>(code));
    reply->appendFrom(data);
    return OK;
}

bool isEchoOf(const Parcel& reply, uint32_t code, const Parcel& data) {
    Parcel expected;
    expected.writeInt32(static_cast<int32_t>(code));
    expected.appendFrom(data);
    // The check is byte for byte, so any difference in length or content fails.
    return reply.dataSize() == expected.dataSize() &&
           std::memcmp(reply.data(), expected.data(), expected.dataSize()) == 0;
}

void Tally::add(const std::string& name, uint64_t count) {
    std::lock_guard lock(mLock);
    // A new name starts at zero.
    mCounts[name] += count;
}

uint64_t Tally::get(const std::string& name) const {
    std::lock_guard lock(mLock);
    const auto found = mCounts.find(name);
    // An unknown name answers 0 without being added.
    return found == mCounts.end() ? 0 : found->second;
}

std::map<std::string, uint64_t> Tally::all() const {
    std::lock_guard lock(mLock);
    // Gives a copy taken under the lock.
    return mCounts;
}

}  // namespace quorlin::load
