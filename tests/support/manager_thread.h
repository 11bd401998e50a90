// A service manager running on a thread of the test process, at a private path.
#pragma once

#include <string>
#include <thread>

#include "manager.h"
#include "unique_fd.h"

namespace quorlin::testing {

class ManagerThread {
  public:
    explicit ManagerThread(manager::ManagerOptions options = defaultOptions());
    // Listens at `path`, in a folder the caller owns and removes.
    ManagerThread(const std::string& path, manager::ManagerOptions options = defaultOptions());
    ~ManagerThread();

    const std::string& path() const { return mPath; }
    static manager::ManagerOptions defaultOptions();

  private:
    std::string mFolder;
    std::string mPath;
    ipc::UniqueFd mStop;
    std::thread mThread;
};

}  // namespace quorlin::testing
