// Preloaded into a program, makes every signalfd fail as it does for a
// process out of descriptors, which no limit can arrange before the
// program's libraries are loaded.
#include <signal.h>

#include <cerrno>

extern "C" int signalfd(int /*fd*/, const sigset_t* /*mask*/, int /*flags*/) {
    errno = EMFILE;
    return -1;
}
