// Unix stream sockets by path, for paths of any length.
#pragma once

#include <string>

#include <sys/types.h>

#include "quorlin/status.h"
#include "unique_fd.h"

namespace quorlin::ipc {

// Where the service manager listens unless told otherwise.
constexpr char kDefaultServiceManagerPath[] = "/run/quorlin/servicemanager.sock";
constexpr char kServiceManagerVariable[] = "QUORLIN_SERVICE_MANAGER";

// $QUORLIN_SERVICE_MANAGER when set and not empty, else the default path.
std::string serviceManagerPath();

constexpr char kServiceManagerUidVariable[] = "QUORLIN_SERVICE_MANAGER_UID";

// Whether the process listening at the other end of `socket` is one to
// trust as the manager: root, this process's user, or the user named by
// $QUORLIN_SERVICE_MANAGER_UID. PERMISSION_DENIED, with its uid in
// `actual`, for anyone else.
status_t checkManagerCredentials(int socket, uid_t* actual);

// Whether a connect waits for room in the listener's backlog.
enum class ConnectWait { kWait, kNoWait };

// Connects to the manager at `path` and checks who listens there: OK;
// DEAD_OBJECT when nothing answers; PERMISSION_DENIED when the socket may
// not be opened, or when the listener is not trusted (its uid then in
// `managerUid`, which is left alone when nothing listened). With kNoWait
// the socket is non-blocking, and a listener whose backlog is full (a
// manager that does not accept) gives WOULD_BLOCK at once: try again later.
status_t connectToManager(const std::string& path, UniqueFd* socket, uid_t* managerUid,
                          ConnectWait wait = ConnectWait::kWait);

// Connects a stream socket to `path`: a blocking one that waits for room in
// the backlog, or with kNoWait a non-blocking one, and then EAGAIN when
// the backlog is full. Returns 0 or an errno value.
int connectUnix(const std::string& path, UniqueFd* socket, ConnectWait wait = ConnectWait::kWait);
// Creates a socket file at `path` (which must not exist) with `mode` and
// listens on it. Returns 0 or an errno value.
int listenUnix(const std::string& path, unsigned mode, UniqueFd* socket);

}  // namespace quorlin::ipc
