// One end of a bridge: the sockets of this host on one side, the stream to
// the other end's bridge on the other.
//
// Every socket that crosses is a channel. A frame read from a channel's
// socket goes over the stream as it is, except that each connection it
// carries (a reference, a lookup's answer, a service's new caller) becomes
// a new channel, named by a number; the far end makes a socket pair for
// each, keeps one end as that channel's socket and passes the other with
// the frame. So the manager's protocol, calls, replies, references passed
// on and their hang-ups all cross without the bridge knowing more of them
// than which frames carry connections.
//
// Except identity: each channel's token (identity.h) crosses with it, and
// names the socket the far end keeps for it, and a call's or reply's
// objects handed by number cross with their cookies made tokens too, so
// that a process sees one reference per object through the bridge as it
// does at home.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection.h"
#include "event_loop.h"
#include "identity.h"
#include "stream.h"
#include "unique_fd.h"

namespace quorlin::bridge {

class Relay {
  public:
    enum class Role {
        // Connects to the manager at `managerPath` for each channel the
        // other end opens: the end on the host whose services are reached.
        kManagerSide,
        // Serves `listener` as a manager, each connection a channel opened
        // at the other end: the end inside the session.
        kListeningSide,
    };

    struct Options {
        Role role = Role::kManagerSide;
        // The stream, as read and as written. A socket is used as found;
        // anything else is made non-blocking, so it must be a description
        // of the bridge's own (main.cpp opens inherited ones anew).
        int input = 0;
        int output = 1;
        std::string managerPath;  // kManagerSide
        ipc::UniqueFd listener;   // kListeningSide
        size_t maxChannels = kMaxChannels;
        // Runs once, when both ends have greeted each other.
        std::function<void()> onReady;
    };

    explicit Relay(Options options);
    ~Relay();

    // Runs until the stream ends: 0 when it ended cleanly, 1 when it broke
    // (the reason on stderr). Once greeted, the listening side never
    // returns: it keeps its listener and turns every connection away until
    // a signal ends it, so that its session's command finds a manager that
    // answers nothing rather than none at all.
    int run();

  private:
    struct Channel;
    struct PendingOpen;
    struct NewChannel {
        uint32_t id;
        uint64_t token;
    };

    // The stream.
    void onInput(uint32_t events);
    void onOutputReady(uint32_t events);
    bool readStream();
    void makeInputRoom();
    bool handleMessage(const MessageHeader& header, const uint8_t* body);
    bool handleHello(const uint8_t* body, size_t size);
    bool handleFrame(const MessageHeader& header, const uint8_t* body);
    void handleOpen(uint32_t id);
    // Tries the manager's connection for a channel opened by the far end
    // again; false once it is given up.
    void connectPending(uint32_t id);
    bool holdFrame(PendingOpen& pending, const MessageHeader& header, const uint8_t* payload,
                   std::vector<ipc::UniqueFd> passed);
    void reportManagerProblem(status_t status);
    void handleCredit(uint32_t id, uint32_t bytes);
    void handleClose(uint32_t id);
    // A message without a body: Open or Close of a channel.
    void queueControl(MessageKind kind, uint32_t id);
    // Returns where the frame's payload starts in mOut.
    size_t queueFrame(uint32_t id, const ipc::Frame& frame, const std::vector<NewChannel>& made);
    void flushStream();
    void transportEnded(const std::string& problem);
    // The transport went: quietly once both ends had greeted each other.
    void streamClosed();
    bool corrupt(const std::string& problem);

    // The channels.
    Channel* addChannel(uint32_t id, ipc::UniqueFd socket);
    void closeChannel(uint32_t id, bool tellFarEnd);
    void onChannelEvent(uint32_t id, uint32_t events);
    void readChannel(Channel& channel);
    bool forwardFrame(Channel& channel, ipc::Frame& frame);
    bool refuseDescriptors(Channel& channel, const ipc::Frame& frame);
    // Who serves the far end of `socket`, a connection `frame` brought on
    // `channel`, and the cookie of the object its name says it leads to.
    FarEnd farEndOf(const Channel& channel, ipc::FrameType type, int socket,
                    uint64_t* cookie) const;
    // Makes the cookies of the objects `handed` by number in the call or
    // reply queued at `payload` in mOut the tokens of those objects, as
    // objects of `hander`.
    void renameHanded(const FarEnd& hander, const ipc::Frame& frame,
                      const ipc::HandedRecords& handed, size_t payload);
    // Makes the cookie a registration queued at `payload` names its object
    // by the token of that object.
    void renameRegistration(const Channel& channel, const ipc::Frame& frame, size_t payload);
    // Gives the objects a refused reply handed by number back to the
    // process that sent it.
    bool releaseHanded(Channel& channel, const ipc::Frame& frame);
    void deliverFrame(Channel& channel, ipc::FrameType type, const uint8_t* payload, size_t size,
                      std::vector<ipc::UniqueFd> passed);
    void creditDelivered(Channel& channel);
    void updateReading(Channel& channel);
    bool mayRead(const Channel& channel) const;
    void resumeChannels();
    uint32_t nextChannelId();
    // Channels open or waiting for the manager.
    size_t channelCount() const { return mChannels.size() + mPending.size(); }

    void onListener(uint32_t events);

    Options mOptions;
    ipc::EventLoop mLoop;
    IdentityKey mIdentity;
    pid_t mOwnPid;
    std::unordered_map<uint32_t, std::unique_ptr<Channel>> mChannels;
    // Channels the far end opened whose connection to the manager waits for
    // room in its backlog, with what came for them meanwhile.
    std::unordered_map<uint32_t, PendingOpen> mPending;

    std::vector<uint8_t> mIn;  // bytes of the stream in [mInStart, mInEnd)
    size_t mInStart = 0;
    size_t mInEnd = 0;
    size_t mInNeeded = 0;  // the whole of the message begun at mInStart
    std::vector<uint8_t> mOut;
    size_t mOutStart = 0;
    bool mWaitingToWrite = false;
    bool mBacklogged = false;

    bool mInputIsSocket = false;  // read and written with MSG_DONTWAIT, flags untouched
    bool mOutputIsSocket = false;
    bool mGreeted = false;  // the far end's hello has come
    bool mEnded = false;    // the stream is gone
    int mExitStatus = 0;
    uint32_t mNextOwnId;          // odd on the listening side, even on the other
    uint32_t mLastFarId = 0;      // the far end's ids only grow
    std::string mManagerProblem;  // the last failure to reach the manager, said once
};

}  // namespace quorlin::bridge
