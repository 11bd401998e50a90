// A listing that overlaps its work: the lookups go to the manager in
// batches, and every service found is asked for its interface at once, so
// that the services answer while the next batch is looked up and a hung
// service costs the listing one query bound in all.
#include <poll.h>

#include <algorithm>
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

// Interface queries in flight at once: each holds a descriptor and a
// receive buffer, so a listing of any length holds a bounded number.
constexpr size_t kListingWindow = 256;

struct Query {
    size_t line;
    UniqueFd socket;
    std::unique_ptr<ipc::FrameReceiver> receiver;
    Clock::time_point deadline;
};

class Listing {
  public:
    Listing(std::vector<ServiceListing>& lines, std::chrono::milliseconds timeout)
        : mLines(lines), mTimeout(timeout) {}

    void run(int manager) {
        while (mNext < mLines.size() || !mQueries.empty()) {
            while (mNext < mLines.size() &&
                   mQueries.size() + ipc::kMaxBatchLookups <= kListingWindow) {
                lookUpBatch(manager);
                harvest(0);  // answers that are in already free their places
            }
            if (!mQueries.empty()) {
                harvest(mNext < mLines.size() ? 0 : untilFirstDeadline());
            }
        }
    }

  private:
    // The names from mNext on that fit one request.
    size_t batchEnd() const {
        size_t bytes = 0;
        size_t end = mNext;
        while (end < mLines.size() && end - mNext < ipc::kMaxBatchLookups) {
            const size_t size = 8 + ((mLines[end].name.size() * 2 + 3) & ~size_t{3});
            if (end > mNext && bytes + size > ipc::kMaxManagerRequest) {
                break;
            }
            bytes += size;
            ++end;
        }
        return end;
    }

    void lookUpBatch(int manager) {
        const size_t end = batchEnd();
        Parcel request;
        for (size_t i = mNext; i < end; ++i) {
            request.writeString16(mLines[i].name);
        }
        Frame frame;
        status_t status = ipc::sendFrameBlocking(manager, FrameType::kLookupBatch,
                                                 {{request.data(), request.dataSize()}});
        if (status == OK) {
            status = ipc::receiveFrameBlocking(manager, mManagerInput, &frame);
        }
        Parcel reply;
        if (status == OK && (frame.type != FrameType::kLookupBatchReply || frame.descriptorsLost ||
                             ipc::payloadParcel(frame, &reply) != OK)) {
            status = BAD_MESSAGE;
        }
        if (status != OK) {
            return failLookups(status);
        }
        size_t passed = 0;
        for (size_t i = mNext; i < end; ++i) {
            int32_t lookup;
            if (reply.readInt32(&lookup) != OK || (lookup == OK && passed >= frame.fds.size())) {
                return failLookups(BAD_MESSAGE);
            }
            mLines[i].lookup = lookup;
            if (lookup == OK) {
                ask(i, std::move(frame.fds[passed++]));
            }
        }
        if (!reply.atEnd() || passed != frame.fds.size()) {
            return failLookups(BAD_MESSAGE);
        }
        mNext = end;
    }

    // The manager broke off: every name not yet looked up has that status.
    void failLookups(status_t status) {
        for (; mNext < mLines.size(); ++mNext) {
            mLines[mNext].lookup = status;
        }
    }

    void ask(size_t line, UniqueFd socket) {
        const uint32_t prefix[2] = {INTERFACE_QUERY_CODE, 0};
        // A small frame into a socket nobody has written yet never waits.
        if (ipc::sendFrameBlocking(socket.get(), FrameType::kTransaction,
                                   {{prefix, sizeof(prefix)}}) != OK) {
            return;  // the service went away: no interface
        }
        mQueries.push_back(Query{
            line, std::move(socket),
            std::make_unique<ipc::FrameReceiver>(ipc::kReplyPrefixSize + Parcel::kMaxDataSize),
            Clock::now() + mTimeout});
    }

    int untilFirstDeadline() const {
        Clock::time_point first = mQueries.front().deadline;
        for (const Query& query : mQueries) {
            first = std::min(first, query.deadline);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
        return static_cast<int>(std::max<int64_t>(left.count(), 0));
    }

    // Waits up to `timeoutMs` for answers and takes those that came; drops
    // queries past their deadline.
    void harvest(int timeoutMs) {
        std::vector<pollfd> ready;
        ready.reserve(mQueries.size());
        for (const Query& query : mQueries) {
            ready.push_back({query.socket.get(), POLLIN, 0});
        }
        if (poll(ready.data(), ready.size(), timeoutMs) < 0) {
            return;  // interrupted: the next round looks again
        }
        const Clock::time_point now = Clock::now();
        std::deque<Query> waiting;
        for (size_t i = 0; i < mQueries.size(); ++i) {
            Query& query = mQueries[i];
            const bool done = ready[i].revents != 0 ? take(query) : now >= query.deadline;
            if (!done) {
                waiting.push_back(std::move(query));
            }
        }
        mQueries.swap(waiting);
    }

    // Reads what came; true once the query is over, answered or not.
    bool take(Query& query) {
        const status_t received = query.receiver->receive(query.socket.get());
        Frame frame;
        const status_t next = query.receiver->next(&frame);
        if (next == NOT_ENOUGH_DATA) {
            return received != OK && received != WOULD_BLOCK;  // gone mid-answer
        }
        int32_t status = UNKNOWN_ERROR;
        Parcel reply;
        if (next == OK && frame.type == FrameType::kReply && frame.fds.empty() &&
            frame.size >= ipc::kReplyPrefixSize) {
            std::memcpy(&status, frame.payload, sizeof(status));
        }
        if (status == OK && reply.setData(frame.payload + ipc::kReplyPrefixSize,
                                          frame.size - ipc::kReplyPrefixSize) == OK) {
            mLines[query.line].interface = reply.readString16();
        }
        return true;
    }

    std::vector<ServiceListing>& mLines;
    std::chrono::milliseconds mTimeout;
    size_t mNext = 0;
    std::deque<Query> mQueries;
    ipc::FrameReceiver mManagerInput{ipc::kMaxManagerReply};
};

}  // namespace

status_t SocketServiceManager::listInterfaces(std::vector<ServiceListing>* listing,
                                              std::chrono::milliseconds queryTimeout) {
    Vector<String16> names;
    if (const status_t status = listServices(&names); status != OK) {
        return status;
    }
    std::vector<ServiceListing> lines(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        lines[i].name = names[i];
    }
    // The batches go on a connection of their own, so that they never
    // interleave with other requests of this process.
    UniqueFd manager;
    uid_t managerUid = 0;
    status_t connected = ipc::connectUnix(mPath, &manager) == 0 ? OK : DEAD_OBJECT;
    if (connected == OK) {
        connected = ipc::checkManagerCredentials(manager.get(), &managerUid);
    }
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
