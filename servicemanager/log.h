// The manager's log: lines that a peer cannot use against the manager.
// Writes happen on a thread of their own, so a reader that stops reading
// stderr never stalls the loop; lines that do not fit are dropped and
// counted. Each non-exempt user has a budget of lines per interval, and
// what it goes over is counted and reported when the interval ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "quorlin/string16.h"

namespace quorlin::manager {

// Names longer than this are cut in log lines, with the count of what was cut.
constexpr size_t kMaxLoggedNameUnits = 64;
// Lines a user's peers may cause per interval.
constexpr size_t kLogLinesPerUser = 20;
constexpr std::chrono::seconds kLogInterval{10};
// Bytes waiting for stderr; past this, lines are dropped and counted.
constexpr size_t kMaxPendingLogBytes = 64 * 1024;

class Log {
  public:
    // Lines go to `fd` from a thread of their own; with -1 they go to aerr
    // at once, for a manager run in process by tests.
    explicit Log(int fd);
    // Waits a moment for pending lines, then gives up on a stuck reader.
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // A line about no user in particular.
    void line(const std::string& text);
    // A line caused by `uid`, within its budget unless `uid` is exempt.
    void lineFor(uid_t uid, bool exempt, const std::string& text);

  private:
    struct Budget {
        std::chrono::steady_clock::time_point start;
        size_t used = 0;
        size_t suppressed = 0;
    };
    // Shared with the writing thread, which may outlive the log when a
    // reader stopped reading for good.
    struct Queue {
        int fd;
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::string> pending;
        size_t pendingBytes = 0;
        size_t dropped = 0;
        bool closing = false;
    };
    void enqueue(std::string text);
    static void writeLoop(const std::shared_ptr<Queue>& queue);

    std::shared_ptr<Queue> mQueue;
    std::mutex mBudgetLock;
    std::unordered_map<uid_t, Budget> mBudgets;
    std::thread mWriter;
};

// "alpha" with quotes and escapes, cut to kMaxLoggedNameUnits.
std::string loggedName(const String16& name);

}  // namespace quorlin::manager
