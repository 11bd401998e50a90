// A listing that overlaps its work: the lookups go to the manager in
// batches, every service found is asked for its interfaces at once, all
// the batch's names it serves on one connection, so that the services
// answer while the next batch is looked up and a hung service costs the
// listing one query bound in all.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>

#include "frame.h"
#include "ipc_limits.h"
#include "protocol.h"
#include "quorlin/ipc.h"
#include "unix_socket.h"

namespace quorlin {

using ipc::Frame;
using ipc::FrameType;
using ipc::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

// Connections in flight at once: each holds a descriptor and a receive
// buffer, so a listing of any length holds a bounded number.
constexpr size_t kListingWindow = 256;
// The pause before lookups that met a busy service are asked again.
constexpr std::chrono::milliseconds kBusyPause{2};

// One service's connection of a shared lookup, with the listing's lines it
// asks about on it: the query for lines[k] is call k + 1.
struct Queries {
    UniqueFd socket;
    std::vector<size_t> lines;
    std::vector<uint64_t> objects;  // each line's number on the connection
    std::vector<bool> answered;
    size_t unanswered = 0;
    std::unique_ptr<ipc::FrameReceiver> receiver;
    Clock::time_point deadline;
};

class Listing {
  public:
    Listing(std::vector<ServiceListing>& lines, std::chrono::milliseconds timeout)
        : mLines(lines), mTimeout(timeout), mGiveUp(Clock::now() + timeout) {
        for (size_t i = 0; i < lines.size(); ++i) {
            mToLookUp.push_back(i);
        }
    }

    void run(int manager) {
        while (!mToLookUp.empty() || !mBusy.empty() || !mQueries.empty()) {
            // A batch makes a connection per service at most.
            while (!mToLookUp.empty() &&
                   mQueries.size() + ipc::kMaxBatchLookups <= kListingWindow) {
                lookUpBatch(manager);
                harvest(0);  // answers that are in already free their places
            }
            if (mToLookUp.empty() && !mBusy.empty()) {
                retryBusy();
            } else if (!mQueries.empty()) {
                harvest(mToLookUp.empty() ? untilFirstDeadline() : 0);
            }
        }
    }

  private:
    // A service with many connections not yet taken makes its lookups fail
    // with WOULD_BLOCK until it has read them; a listing that asks for all
    // of its names at once meets that, and asks again after a pause, until
    // the query bound has passed.
    void retryBusy() {
        if (Clock::now() >= mGiveUp) {
            mBusy.clear();  // they keep WOULD_BLOCK
            return;
        }
        harvest(static_cast<int>(kBusyPause.count()));
        mToLookUp.swap(mBusy);
    }

    // As many names from the front of the queue as fit one request.
    std::vector<size_t> takeBatch() {
        std::vector<size_t> batch;
        size_t bytes = 0;
        while (!mToLookUp.empty() && batch.size() < ipc::kMaxBatchLookups) {
            const size_t line = mToLookUp.front();
            const size_t size = 8 + ((mLines[line].name.size() * 2 + 3) & ~size_t{3});
            if (!batch.empty() && bytes + size > ipc::kMaxManagerRequest) {
                break;
            }
            bytes += size;
            batch.push_back(line);
            mToLookUp.pop_front();
        }
        return batch;
    }

    void lookUpBatch(int manager) {
        const std::vector<size_t> batch = takeBatch();
        Parcel request;
        for (const size_t line : batch) {
            request.writeString16(mLines[line].name);
        }
        Frame frame;
        status_t status = ipc::sendFrameBlocking(manager, FrameType::kLookupShared,
                                                 {{request.data(), request.dataSize()}});
        if (status == OK) {
            status = ipc::receiveFrameBlocking(manager, mManagerInput, &frame);
        }
        Parcel reply;
        if (status == OK && (frame.type != FrameType::kLookupSharedReply || frame.descriptorsLost ||
                             ipc::payloadParcel(frame, &reply) != OK)) {
            status = BAD_MESSAGE;
        }
        std::vector<Queries> connections(frame.fds.size());
        if (status == OK) {
            status = readAnswers(batch, reply, &connections);
        }
        if (status != OK) {
            return failLookups(batch, status);
        }
        for (size_t i = 0; i < connections.size(); ++i) {
            connections[i].socket = std::move(frame.fds[i]);
            ask(std::move(connections[i]));
        }
    }

    // Each name's answer, and for one found, the connection and number it
    // has: every number in the order the manager gives them, every
    // connection used. BAD_MESSAGE for anything else.
    status_t readAnswers(const std::vector<size_t>& batch, const Parcel& reply,
                         std::vector<Queries>* connections) {
        for (const size_t line : batch) {
            int32_t lookup;
            if (reply.readInt32(&lookup) != OK) {
                return BAD_MESSAGE;
            }
            mLines[line].lookup = lookup;
            if (lookup == WOULD_BLOCK) {
                mBusy.push_back(line);
            }
            int32_t connection;
            int32_t object;
            if (lookup != OK) {
                continue;
            }
            if (reply.readInt32(&connection) != OK || reply.readInt32(&object) != OK ||
                connection < 0 || static_cast<size_t>(connection) >= connections->size() ||
                static_cast<size_t>(object) != (*connections)[connection].lines.size() + 1) {
                return BAD_MESSAGE;
            }
            (*connections)[connection].lines.push_back(line);
            (*connections)[connection].objects.push_back(static_cast<uint64_t>(object));
        }
        const bool everyOneUsed =
            std::none_of(connections->begin(), connections->end(),
                         [](const Queries& queries) { return queries.lines.empty(); });
        return reply.atEnd() && everyOneUsed ? OK : BAD_MESSAGE;
    }

    // The manager broke off: every name not yet looked up has that status.
    void failLookups(const std::vector<size_t>& batch, status_t status) {
        for (const size_t line : batch) {
            mLines[line].lookup = status;
        }
        for (const size_t line : mToLookUp) {
            mLines[line].lookup = status;
        }
        for (const size_t line : mBusy) {
            mLines[line].lookup = status;
        }
        mToLookUp.clear();
        mBusy.clear();
    }

    // Sends every query of the connection in one write, the last marked as
    // its last call so that the service closes it once it has answered.
    void ask(Queries queries) {
        struct Query {
            ipc::FrameHeader frame;
            ipc::CallHeader call;
        };
        static_assert(sizeof(Query) == sizeof(ipc::FrameHeader) + sizeof(ipc::CallHeader));
        std::vector<Query> frames;
        for (size_t i = 0; i < queries.lines.size(); ++i) {
            const bool last = i + 1 == queries.lines.size();
            // No chain: the listing serves nothing a call could come back to.
            frames.push_back(
                Query{{sizeof(ipc::CallHeader), static_cast<uint16_t>(FrameType::kTransaction), 0},
                      {INTERFACE_QUERY_CODE, last ? ipc::kFlagLastCall : 0, i + 1, 0,
                       queries.objects[i]}});
        }
        // A new socket nobody has written yet takes these few frames at once.
        const char* bytes = reinterpret_cast<const char*>(frames.data());
        size_t left = frames.size() * sizeof(Query);
        while (left > 0) {
            const ssize_t sent = send(queries.socket.get(), bytes, left, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return;  // the service went away: no interfaces
            }
            bytes += sent;
            left -= static_cast<size_t>(sent);
        }
        queries.answered.assign(queries.lines.size(), false);
        queries.unanswered = queries.lines.size();
        queries.receiver =
            std::make_unique<ipc::FrameReceiver>(ipc::kReplyPrefixSize + Parcel::kMaxDataSize);
        queries.deadline = Clock::now() + mTimeout;
        mQueries.push_back(std::move(queries));
    }

    int untilFirstDeadline() const {
        Clock::time_point first = mQueries.front().deadline;
        for (const Queries& queries : mQueries) {
            first = std::min(first, queries.deadline);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
        return static_cast<int>(std::max<int64_t>(left.count(), 0));
    }

    // Waits up to `timeoutMs` for answers and takes those that came; drops
    // connections past their deadline.
    void harvest(int timeoutMs) {
        std::vector<pollfd> ready;
        ready.reserve(mQueries.size());
        for (const Queries& queries : mQueries) {
            ready.push_back({queries.socket.get(), POLLIN, 0});
        }
        if (poll(ready.data(), ready.size(), timeoutMs) < 0) {
            return;  // interrupted: the next round looks again
        }
        const Clock::time_point now = Clock::now();
        std::deque<Queries> waiting;
        for (size_t i = 0; i < mQueries.size(); ++i) {
            Queries& queries = mQueries[i];
            const bool done = ready[i].revents != 0 ? take(queries) : now >= queries.deadline;
            if (!done) {
                waiting.push_back(std::move(queries));
            }
        }
        mQueries.swap(waiting);
    }

    // Reads what came; true once the connection is over: every query
    // answered, the stream ended or broken, or a reply that answers no
    // query asked.
    bool take(Queries& queries) {
        const status_t received = queries.receiver->receive(queries.socket.get());
        for (;;) {
            Frame frame;
            const status_t next = queries.receiver->next(&frame);
            if (next == NOT_ENOUGH_DATA) {
                return received != OK && received != WOULD_BLOCK;  // gone mid-answer
            }
            if (next != OK || !takeReply(queries, frame)) {
                return true;
            }
            if (queries.unanswered == 0) {
                return true;
            }
        }
    }

    bool takeReply(Queries& queries, const Frame& frame) {
        ipc::ReplyHeader header;
        if (frame.type != FrameType::kReply || !frame.fds.empty() || frame.descriptorsLost ||
            frame.size < sizeof(header)) {
            return false;
        }
        std::memcpy(&header, frame.payload, sizeof(header));
        const uint64_t call = header.callId;
        if (call == 0 || call > queries.lines.size() || queries.answered[call - 1] ||
            header.handed != 0) {
            return false;
        }
        queries.answered[call - 1] = true;
        --queries.unanswered;
        Parcel reply;
        if (header.status == OK && reply.setData(frame.payload + ipc::kReplyPrefixSize,
                                                 frame.size - ipc::kReplyPrefixSize) == OK) {
            mLines[queries.lines[call - 1]].interface = reply.readString16();
        }
        return true;
    }

    std::vector<ServiceListing>& mLines;
    std::chrono::milliseconds mTimeout;
    Clock::time_point mGiveUp;
    std::deque<size_t> mToLookUp;
    std::deque<size_t> mBusy;  // lookups that met WOULD_BLOCK, to ask again
    std::deque<Queries> mQueries;
    ipc::FrameReceiver mManagerInput{ipc::kMaxManagerReply};
};

}  // namespace

status_t SocketServiceManager::listInterfaces(std::vector<ServiceListing>* listing,
                                              std::chrono::milliseconds queryTimeout) {
    std::vector<ServiceListing> lines;
    if (const status_t status = listedNames(&lines); status != OK) {
        return status;
    }
    // The batches go on a connection of their own, so that they never
    // interleave with other requests of this process.
    UniqueFd manager;
    uid_t managerUid = 0;
    const status_t connected = ipc::connectToManager(mPath, &manager, &managerUid);
    const std::chrono::milliseconds timeout =
        queryTimeout.count() < 0 ? std::chrono::milliseconds(ipc::kInterfaceQueryTimeoutMs)
                                 : queryTimeout;
    Listing work(lines, timeout);
    if (connected == OK) {
        work.run(manager.get());
    } else {
        for (ServiceListing& line : lines) {
            line.lookup = connected;
        }
    }
    *listing = std::move(lines);
    return OK;
}

}  // namespace quorlin
