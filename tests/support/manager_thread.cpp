// The manager's loop on a thread, stopped through an eventfd.
#include "manager_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "unix_socket.h"

namespace quorlin::testing {

// Owner uid is this process's effective uid, with room for 512 connections.
manager::ManagerOptions ManagerThread::defaultOptions() {
    manager::ManagerOptions options;
    options.ownUid = geteuid();
    options.maxConnections = 512;
    return options;
}

ManagerThread::ManagerThread(manager::ManagerOptions options)
    : ManagerThread("", std::move(options)) {}

// The eventfd exists before the thread starts, so its descriptor can be handed to the manager.
// With no path given, a fresh folder under /tmp holds the socket, and the destructor removes it.
ManagerThread::ManagerThread(const std::string& path, manager::ManagerOptions options)
    : mPath(path), mStop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (mPath.empty()) {
        char pattern[] = "/tmp/quorlin-test.XXXXXX";
        mFolder = mkdtemp(pattern);
        mPath = mFolder + "/manager.sock";
    }
    ipc::UniqueFd listener;
    // The socket is set up on the calling thread, so it exists by the time the constructor
    // returns.
    ipc::listenUnix(mPath, 0600, &listener);
    mThread = std::thread([listener = std::move(listener), options, stop = mStop.get()]() mutable {
        manager::Manager manager(std::move(listener), options);
        manager.watchStop(stop);
        while (manager.pollOnce(-1)) {
        }
    });
}

ManagerThread::~ManagerThread() {
    const uint64_t one = 1;
    // The manager watches this eventfd. Writing 1 to it ends the poll loop, so the join returns,
    // and the socket file is removed only after the manager is gone.
    [[maybe_unused]] const ssize_t written = write(mStop.get(), &one, sizeof(one));
    mThread.join();
    // Removes the whole folder this object made, or just the socket file at a caller's path.
    if (!mFolder.empty()) {
        std::filesystem::remove_all(mFolder);
    } else {
        std::filesystem::remove(mPath);
    }
}

}  // namespace quorlin::testing
