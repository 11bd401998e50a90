// The manager's listening socket: made safely at a path, or handed over by
// the init system.
#pragma once

#include <sys/types.h>

#include <string>

#include "unique_fd.h"

namespace quorlin::manager {

struct ListenSocket {
    ipc::UniqueFd socket;
    std::string path;
    // Set when this process made the socket file, which it then removes.
    bool created = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// A socket passed by the LISTEN_FDS/LISTEN_PID protocol, when one was.
// Returns false with `error` set when one was passed but cannot be used.
bool adoptPassedSocket(ListenSocket* result, bool* passed, std::string* error);

// Listens at `path`. Refuses a path that is a symlink or anything but a
// socket, a folder that others may write to without the sticky bit, and a
// socket where another manager answers; replaces a stale socket file.
bool listenAt(const std::string& path, ListenSocket* result, std::string* error);

// Where root's names are kept across restarts: SOCKET.names beside the
// socket's file, a passed socket's included; empty for a passed socket
// without a path in the file system.
std::string keptNamesPath(const ListenSocket& socket);

// Removes the socket file if it is still the one this process made.
void removeSocketFile(const ListenSocket& socket);

}  // namespace quorlin::manager
