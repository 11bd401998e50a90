// The descriptors this process has open, for checks that a run leaks none.
#pragma once

#include <dirent.h>

#include <cstddef>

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

}  // namespace quorlin::testing
