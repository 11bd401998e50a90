// quorlin-test-rogue: a service that breaks the protocol on purpose, so that
// end-to-end tests can see what a caller makes of what a bad service sends.
//   quorlin-test-rogue [--on-query] MODE NAME
// Registers NAME with the manager at $QUORLIN_SERVICE_MANAGER through the
// manager's own frames, then answers every call as MODE says; the interface
// query too with --on-query, else that one is answered properly. Serves
// until the manager goes away.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "ipc_limits.h"
#include "quorlin/binder.h"
#include "quorlin/parcel.h"
#include "unix_socket.h"

namespace {

using namespace quorlin;
using ipc::Frame;
using ipc::FrameReceiver;
using ipc::FrameType;
using ipc::UniqueFd;
using Bytes = std::vector<uint8_t>;

void writeAll(int socket, const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = send(socket, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return;  // the caller has gone: nothing more to do for it
        }
        at += static_cast<size_t>(n);
    }
}

Bytes frameBytes(FrameType type, const Bytes& payload, uint16_t fdCount = 0) {
    ipc::FrameHeader header{static_cast<uint32_t>(payload.size()), static_cast<uint16_t>(type),
                            fdCount};
    Bytes bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// The id of the call being answered.
uint64_t gCallId = 0;

// A reply's payload: the call it answers and the status, then the parcel's
// bytes.
Bytes replyPayload(status_t status, const Bytes& parcel) {
    const ipc::ReplyHeader header{gCallId, status, 0};
    Bytes payload(sizeof(header));
    std::memcpy(payload.data(), &header, sizeof(header));
    payload.insert(payload.end(), parcel.begin(), parcel.end());
    return payload;
}

Bytes bytesOf(const Parcel& parcel) {
    return {parcel.data(), parcel.data() + parcel.dataSize()};
}

// One string16 entry, padded to take exactly `size` bytes of parcel.
Bytes parcelOfSize(size_t size) {
    Parcel parcel;
    parcel.writeString16(std::u16string((size - 8) / 2, u'x'));
    return bytesOf(parcel);
}

void sendWithDescriptor(int socket, const Bytes& bytes) {
    const UniqueFd passed(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int fd = passed.get();
    const iovec piece{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    ipc::sendMessage(socket, &piece, 1, &fd, 1, 0);
}

// What each mode sends in answer to a call; false closes the connection after.
using Answer = std::function<bool(int socket)>;

std::map<std::string, Answer> answers() {
    return {
        {"noise",
         [](int socket) {
             writeAll(socket, Bytes(64, 0xA5));
             return true;
         }},
        {"wrong-type",
         [](int socket) {
             writeAll(socket, frameBytes(FrameType::kIncoming, replyPayload(OK, {})));
             return true;
         }},
        {"bad-parcel",
         [](int socket) {
             writeAll(socket, frameBytes(FrameType::kReply, replyPayload(OK, {9, 0, 0, 0})));
             return true;
         }},
        {"short-reply",
         [](int socket) {
             writeAll(socket, frameBytes(FrameType::kReply, {0, 0}));
             return true;
         }},
        {"claims-descriptor",
         [](int socket) {
             writeAll(socket, frameBytes(FrameType::kReply, replyPayload(OK, {}), 1));
             return true;
         }},
        {"passes-descriptor",
         [](int socket) {
             sendWithDescriptor(socket, frameBytes(FrameType::kReply, replyPayload(OK, {}), 1));
             return true;
         }},
        {"two-replies",
         [](int socket) {
             const Bytes okReply = frameBytes(FrameType::kReply, replyPayload(OK, {}));
             Bytes both = okReply;
             both.insert(both.end(), okReply.begin(), okReply.end());
             writeAll(socket, both);
             return true;
         }},
        {"half-then-close",
         [](int socket) {
             const Bytes reply = frameBytes(FrameType::kReply, replyPayload(OK, parcelOfSize(64)));
             writeAll(socket, Bytes(reply.begin(), reply.begin() + reply.size() / 2));
             return false;
         }},
        {"close", [](int) { return false; }},
        // Says on stderr that a call came, then never answers and serves
        // no one else: the call is in the service's hands until it dies.
        {"hang",
         [](int) {
             std::fputs("quorlin-test-rogue: in a call\n", stderr);
             for (;;) {
                 pause();
             }
             return false;
         }},
        {"unnamed-status",
         [](int socket) {
             writeAll(socket, frameBytes(FrameType::kReply, replyPayload(12345, {})));
             return true;
         }},
        {"exact-limit",
         [](int socket) {
             writeAll(socket, frameBytes(FrameType::kReply,
                                         replyPayload(OK, parcelOfSize(Parcel::kMaxDataSize))));
             return true;
         }},
        {"over-limit",
         [](int socket) {
             // One byte more than the largest reply; what follows the
             // header is never read.
             Bytes payload = replyPayload(OK, parcelOfSize(Parcel::kMaxDataSize));
             payload.resize(ipc::kMaxReplyPayload + 1);
             writeAll(socket, frameBytes(FrameType::kReply, payload));
             return true;
         }},
    };
}

// Registers `name` as a service would, with frames made by hand.
bool registerName(int manager, const std::string& name, FrameReceiver& receiver) {
    Parcel request;
    request.writeString16(String16(name.c_str()));
    if (ipc::sendFrameBlocking(manager, FrameType::kRegister,
                               {{request.data(), request.dataSize()}}) != OK) {
        return false;
    }
    Frame frame;
    Parcel reply;
    return ipc::receiveFrameBlocking(manager, receiver, &frame) == OK &&
           frame.type == FrameType::kStatusReply &&
           reply.setData(frame.payload, frame.size) == OK && reply.readInt32() == OK;
}

struct Caller {
    UniqueFd socket;
    FrameReceiver receiver{ipc::kMaxCallPayload};
};

// Answers what one caller sent; false when its connection is to be closed.
bool serveCaller(Caller& caller, const Answer& answer, bool onQuery) {
    if (caller.receiver.receive(caller.socket.get()) != OK) {
        return false;
    }
    Frame frame;
    while (caller.receiver.next(&frame) == OK) {
        ipc::CallHeader header{};
        if (frame.size >= sizeof(header)) {
            std::memcpy(&header, frame.payload, sizeof(header));
        }
        const uint32_t code = header.code;
        gCallId = header.callId;
        if (code == INTERFACE_QUERY_CODE && !onQuery) {
            Parcel name;
            name.writeString16(String16("rogue.IRogue"));
            writeAll(caller.socket.get(),
                     frameBytes(FrameType::kReply, replyPayload(OK, bytesOf(name))));
        } else if (!answer(caller.socket.get())) {
            return false;
        }
    }
    return true;
}

int serve(UniqueFd manager, FrameReceiver& managerInput, const Answer& answer, bool onQuery) {
    std::vector<std::unique_ptr<Caller>> callers;
    for (;;) {
        std::vector<pollfd> ready{{manager.get(), POLLIN, 0}};
        for (const auto& caller : callers) {
            ready.push_back({caller->socket.get(), POLLIN, 0});
        }
        if (poll(ready.data(), ready.size(), -1) < 0) {
            continue;
        }
        for (size_t i = ready.size() - 1; i >= 1; --i) {
            if (ready[i].revents != 0 && !serveCaller(*callers[i - 1], answer, onQuery)) {
                callers.erase(callers.begin() + static_cast<ptrdiff_t>(i - 1));
            }
        }
        if (ready[0].revents == 0) {
            continue;
        }
        if (managerInput.receive(manager.get()) != OK) {
            return 0;  // the manager has gone
        }
        Frame frame;
        while (managerInput.next(&frame) == OK) {
            if (frame.type != FrameType::kIncoming && frame.type != FrameType::kIncomingBatch &&
                frame.type != FrameType::kIncomingShared) {
                continue;
            }
            for (UniqueFd& fd : frame.fds) {
                auto caller = std::make_unique<Caller>();
                caller->socket = std::move(fd);
                callers.push_back(std::move(caller));
            }
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    int first = 1;
    const bool onQuery = argc > first && std::strcmp(argv[first], "--on-query") == 0;
    first += onQuery ? 1 : 0;
    const std::map<std::string, Answer> modes = answers();
    if (argc - first != 2 || modes.count(argv[first]) == 0) {
        std::fprintf(stderr, "Usage: quorlin-test-rogue [--on-query] MODE NAME\n");
        return 2;
    }
    UniqueFd manager;
    FrameReceiver managerInput(ipc::kMaxManagerReply);
    if (ipc::connectUnix(ipc::serviceManagerPath(), &manager) != 0 ||
        !registerName(manager.get(), argv[first + 1], managerInput)) {
        std::fprintf(stderr, "quorlin-test-rogue: cannot register %s\n", argv[first + 1]);
        return 1;
    }
    return serve(std::move(manager), managerInput, modes.at(argv[first]), onQuery);
}
