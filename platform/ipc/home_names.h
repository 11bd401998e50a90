// Where a connection to a handed-out object leads, written in the name of
// the end its home process serves: the home's pid and the object's cookie.
// Any holder of the other end reads it with getpeername, from the kernel,
// so a reference that comes home is known at once, whichever process made
// the connection; and a name is bound by one socket at a time, so no one
// can claim one that is taken.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quorlin::ipc {

struct Frame;

struct HomeName {
    pid_t pid = 0;
    uint64_t cookie = 0;  // random per object, so no one guesses one it was never given
};

// Binds `socket` to an abstract name that says `home`, unique by a random
// part of its own.
bool bindHomeName(int socket, const HomeName& home);
// The home named by the socket at the other end of `socket`.
bool peerHomeName(int socket, HomeName* home);
// The home named by `socket` itself.
bool ownHomeName(int socket, HomeName* home);

// The process that made the connection `socket` is an end of, as the
// kernel says (connect, or socketpair); 0 when unknown.
pid_t connectionMaker(int socket);
// Whether `home`, read from the far end of `socket`, names the process that
// made the connection. Any process may bind a free name, but only the one
// that made a pair is its peer to the kernel: only then is the name true.
bool namedByItsMaker(int socket, const HomeName& home);

// Whether `frame`, a whole kIntroduce frame read on a connection whose far
// end is named `home`, proves the name true: the kernel says every byte of
// it came from the named process, and it names the named object. A third
// process that made the connection may have kept the end it sent the home
// and write into this stream too, but never under the home's pid.
bool introducedAs(const Frame& frame, const HomeName& home);

}  // namespace quorlin::ipc
