// Starting the library's threads, and what reaches their entry.
#include "library_threads.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace quorlin::ipc {

void logLine(std::initializer_list<const char*> pieces) noexcept {
    constexpr size_t kMostPieces = 6;
    iovec line[kMostPieces + 2];
    size_t count = 0;
    line[count++] = {const_cast<char*>("quorlin: "), 9};
    for (const char* piece : pieces) {
        if (count <= kMostPieces) {
            line[count++] = {const_cast<char*>(piece), std::strlen(piece)};
        }
    }
    line[count++] = {const_cast<char*>("\n"), 1};
    [[maybe_unused]] const ssize_t ignored = writev(STDERR_FILENO, line, static_cast<int>(count));
}

status_t startThread(const char* name, std::function<void()> body, std::thread* thread) {
    try {
        *thread = std::thread([name, body = std::move(body)] {
            while (!runCaught(name, body)) {
            }
        });
        // Named before it is said to run, so that whoever looks finds it
        // under its name.
        pthread_setname_np(thread->native_handle(), name);
        return OK;
    } catch (const std::exception& error) {
        // The user's or the system's thread limit (std::system_error), or
        // no memory for the thread's state. Whoever asked for the thread
        // waits for one it has, or fails with a status.
        logLine({"cannot start thread ", name, ": ", error.what()});
    }
    return LIMIT_EXCEEDED;
}

}  // namespace quorlin::ipc
