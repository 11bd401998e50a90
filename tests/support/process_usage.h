// What /proc tells of a process, for checks that a run leaks no descriptor
// and spins no CPU.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace quorlin::testing {

inline size_t openDescriptors() {
    size_t count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (readdir(folder) != nullptr) {
        ++count;
    }
    closedir(folder);
    return count;
}

// Clock ticks of CPU time that `pid` has used; -1 when it cannot be read.
inline long cpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    long user = 0;
    long system = 0;
    const size_t end = stat.rfind(')');
    if (end == std::string::npos ||
        std::sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
                    &user, &system) != 2) {
        return -1;
    }
    return user + system;
}

}  // namespace quorlin::testing
