// Raw frames to the manager, and what /proc tells about another process.
#include "raw_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "quorlin/binder.h"
#include "quorlin/parcel.h"
#include "unix_socket.h"

namespace quorlin::testing {

using ipc::Frame;

// The header's size is the payload's real size unless `claimed` is non-zero. A test can thus send,
// say, a 4-byte payload whose header claims 100. The header is copied in host byte order, as
// FrameHeader lays it out.
Bytes frameBytes(uint16_t type, const Bytes& payload, uint16_t fdCount, uint32_t claimed) {
    ipc::FrameHeader header{claimed != 0 ? claimed : static_cast<uint32_t>(payload.size()), type,
                            fdCount};
    Bytes bytes(sizeof(header) + payload.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof(header));
    return bytes;
}

// The name travels as a UTF-16 string in a parcel, in a frame with no descriptors and no false
// size.
Bytes nameRequest(ipc::FrameType type, const char* name) {
    Parcel payload;
    payload.writeString16(String16(name));
    return frameBytes(static_cast<uint16_t>(type),
                      Bytes(payload.data(), payload.data() + payload.dataSize()));
}

RawPeer::RawPeer(const std::string& path) {
    // A failed connect leaves no descriptor, so valid() reports false.
    if (ipc::connectUnix(path, &mSocket) != 0) {
        mSocket.reset();
    }
}

bool RawPeer::send(const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // A send may write fewer bytes than asked, so the loop resumes at `at`. MSG_NOSIGNAL turns
        // a closed peer into an error return rather than a SIGPIPE. A return of 0 also counts as
        // failure, so the loop cannot spin.
        const ssize_t n = ::send(mSocket.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

bool RawPeer::sendWithDescriptors(const Bytes& bytes, int count) {
    std::vector<ipc::UniqueFd> passed;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        // The /dev/null descriptors are only something to pass. The kernel duplicates them into
        // the message, and they close here when `passed` leaves scope.
        passed.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        fds.push_back(passed.back().get());
    }
    iovec piece{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    // There is a single sendmsg with no retry: a partial write counts as failure.
    return sendmsg(mSocket.get(), &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawPeer::trySend(const Bytes& bytes) {
    // With MSG_DONTWAIT a full socket buffer makes send fail at once instead of blocking. A
    // partial write also gives false.
    return ::send(mSocket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
}

status_t RawPeer::registerName(const char* name) {
    if (!send(nameRequest(ipc::FrameType::kRegister, name))) {
        // A failed write is reported as DEAD_OBJECT.
        return DEAD_OBJECT;
    }
    Frame frame;
    if (const status_t status = receive(&frame, std::chrono::milliseconds(5000)); status != OK) {
        return status;
    }
    Parcel reply;
    // Any other frame type, or a payload the parcel refuses, gives BAD_MESSAGE. Otherwise the
    // answer is the reply's first int32.
    if (frame.type != ipc::FrameType::kStatusReply ||
        reply.setData(frame.payload, frame.size) != OK) {
        return BAD_MESSAGE;
    }
    return reply.readInt32();
}

status_t RawPeer::lookUp(const char* name, ipc::UniqueFd* connection) {
    if (!send(nameRequest(ipc::FrameType::kLookup, name))) {
        return DEAD_OBJECT;
    }
    Frame frame;
    if (const status_t status = receive(&frame, std::chrono::milliseconds(5000)); status != OK) {
        return status;
    }
    Parcel reply;
    if (frame.type != ipc::FrameType::kLookupReply ||
        reply.setData(frame.payload, frame.size) != OK) {
        return BAD_MESSAGE;
    }
    *connection = frame.takeFd();
    return reply.readInt32();
}

status_t RawPeer::receive(Frame* frame, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Frames already buffered are returned before any wait. NOT_ENOUGH_DATA means no whole
        // frame is buffered yet.
        const status_t status = mReceiver.next(frame);
        if (status != NOT_ENOUGH_DATA) {
            return status;
        }
        // The time left is recomputed each round, so several partial reads together still end at
        // the one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{mSocket.get(), POLLIN, 0};
        // Both expiry and a poll error come back as TIMED_OUT.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            return TIMED_OUT;
        }
        if (const status_t received = mReceiver.receive(mSocket.get()); received != OK) {
            return received;
        }
    }
}

bool RawPeer::closedByOtherEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{mSocket.get(), POLLIN, 0};
        // Expiry or a poll error means the other end did not close in time.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        char buffer[4096];
        // Data that arrives is read and dropped. Only end of stream, or a read error, ends the
        // wait with true.
        if (recv(mSocket.get(), buffer, sizeof(buffer), 0) <= 0) {
            return true;
        }
    }
}

namespace {

// Entries of /proc/PID/FOLDER.
size_t procEntries(pid_t pid, const char* folderName) {
    size_t count = 0;
    DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/" + folderName).c_str());
    if (folder == nullptr) {
        return 0;
    }
    while (const dirent* entry = readdir(folder)) {
        // Names starting with '.' are skipped, which leaves out "." and "..".
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(folder);
    return count;
}

}  // namespace

size_t openDescriptors(pid_t pid) {
    return procEntries(pid, "fd");
}

size_t threadsNamed(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (const dirent* entry = readdir(folder)) {
        // Each task's comm file holds its thread name on one line. An entry without a readable
        // comm file adds nothing.
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string line;
        count += std::getline(comm, line) && line == name ? 1 : 0;
    }
    closedir(folder);
    return count;
}

size_t settledDescriptors(pid_t pid) {
    size_t count = openDescriptors(pid);
    // Reads every 20 ms until two successive counts agree. After 100 tries, about two seconds, it
    // returns the last count read.
    for (int tries = 0; tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t again = openDescriptors(pid);
        if (again == count) {
            break;
        }
        count = again;
    }
    return count;
}

}  // namespace quorlin::testing
