// One end of a bridge in process, the test speaking the stream to it.
#include "relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "frame.h"
#include "ipc_limits.h"
#include "quorlin/parcel.h"
#include "unix_socket.h"

namespace quorlin::bridge {
namespace {

using ipc::UniqueFd;

void appendFrame(uint32_t channel, ipc::FrameType type, const char* name,
                 std::vector<uint8_t>* out) {
    Parcel payload;
    payload.writeString16(String16(name));
    appendHeader({static_cast<uint32_t>(payload.dataSize()), channel, MessageKind::kFrame, 0,
                  static_cast<uint16_t>(type)},
                 out);
    out->insert(out->end(), payload.data(), payload.data() + payload.dataSize());
}

// The next connection to `listener`, waited for up to ten seconds.
UniqueFd acceptOne(int listener) {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) {
        return {};
    }
    return UniqueFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// The type of the next frame on `socket`, waited for up to ten seconds.
ipc::FrameType nextFrameType(int socket) {
    pollfd waiting{socket, POLLIN, 0};
    ipc::FrameReceiver receiver(ipc::kMaxManagerRequest);
    ipc::Frame frame;
    if (poll(&waiting, 1, 10000) != 1 ||
        ipc::receiveFrameBlocking(socket, receiver, &frame) != OK) {
        return ipc::FrameType{};
    }
    return frame.type;
}

// A manager whose listener does not accept, its backlog full, holds up
// only the channel that waits for it: the others go on, and the waiting
// one gets through, with what came for it meanwhile, once there is room.
// An introduction from the far end is never delivered: written by this
// end, it would come under its pid, which proves the names it gives.
TEST(Relay, AManagerThatDoesNotAcceptHoldsUpNoOtherChannel) {
    char pattern[] = "/tmp/quorlin-relay.XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string path = folder + "/manager.sock";
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);  // one connection waiting fills it

    int stream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    UniqueFd near(stream[1]);
    std::thread far([end = stream[0], path] {
        Relay::Options options;
        options.role = Relay::Role::kManagerSide;
        options.input = options.output = end;
        options.managerPath = path;
        Relay(std::move(options)).run();
        close(end);
    });

    std::vector<uint8_t> out;
    appendHello(&out);
    appendHeader({0, 1, MessageKind::kOpen, 0, 0}, &out);
    ASSERT_EQ(write(near.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    const UniqueFd first = acceptOne(listener.get());
    ASSERT_TRUE(first.valid());
    UniqueFd filler;
    ASSERT_EQ(ipc::connectUnix(path, &filler), 0);

    out.clear();
    appendHeader({0, 3, MessageKind::kOpen, 0, 0}, &out);
    appendFrame(3, ipc::FrameType::kLookup, "held", &out);
    const ipc::Introduction introduction{1};
    appendHeader({sizeof(introduction), 1, MessageKind::kFrame, 0,
                  static_cast<uint16_t>(ipc::FrameType::kIntroduce)},
                 &out);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&introduction);
    out.insert(out.end(), bytes, bytes + sizeof(introduction));
    appendFrame(1, ipc::FrameType::kList, "", &out);
    ASSERT_EQ(write(near.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    EXPECT_EQ(nextFrameType(first.get()), ipc::FrameType::kList)
        << "channel 1 waits for channel 3's connect, or was given the introduction";

    const UniqueFd room = acceptOne(listener.get());  // the filler
    const UniqueFd third = acceptOne(listener.get());
    ASSERT_TRUE(third.valid());
    EXPECT_EQ(nextFrameType(third.get()), ipc::FrameType::kLookup);

    near.reset();  // the stream ends, and the far end with it
    far.join();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorlin::bridge
