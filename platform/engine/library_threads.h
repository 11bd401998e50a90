// The threads the library starts: named, and kept alive through whatever
// the work they run throws.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <thread>

#include "quorlin/status.h"

namespace quorlin::ipc {

// Writes "quorlin: " and `pieces` on standard error as one line, in one
// write, allocating nothing: it runs where memory may have run out.
void logLine(std::initializer_list<const char*> pieces) noexcept;

// Runs `work`: true when it returned, false when it threw, which is logged
// as "quorlin: WHAT threw: REASON". A library thread runs other people's
// code (handlers, death recipients) and allocates; what that throws must
// not end the process through std::terminate, nor the thread that serves
// everyone else.
template <typename Work>
bool runCaught(const char* what, Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (const std::exception& error) {
        logLine({what, " threw: ", error.what()});
    } catch (...) {
        logLine({what, " threw"});
    }
    return false;
}

// Starts `body` on `*thread`, named `name` (at most 15 bytes; what ps and
// /proc/PID/task/TID/comm show): once `body` throws, the throw is logged
// and `body` runs again, so the thread goes on until `body` returns. OK,
// or LIMIT_EXCEEDED, logged, when the system makes no more threads.
status_t startThread(const char* name, std::function<void()> body, std::thread* thread);

}  // namespace quorlin::ipc
