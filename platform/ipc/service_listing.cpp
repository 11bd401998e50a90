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
// The pause before lookups that met a busy service are asked again.
constexpr std::chrono::milliseconds kBusyPause{2};

struct Query {
    size_t line;
    UniqueFd socket;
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
            return failLookups(batch, status);
        }
        size_t passed = 0;
        for (const size_t line : batch) {
            int32_t lookup;
            if (reply.readInt32(&lookup) != OK || (lookup == OK && passed >= frame.fds.size())) {
                return failLookups(batch, BAD_MESSAGE);
            }
            mLines[line].lookup = lookup;
            if (lookup == OK) {
                ask(line, std::move(frame.fds[passed++]));
            } else if (lookup == WOULD_BLOCK) {
                mBusy.push_back(line);
            }
        }
        if (!reply.atEnd() || passed != frame.fds.size()) {
            failLookups(batch, BAD_MESSAGE);
        }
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

    void ask(size_t line, UniqueFd socket) {
        // The connection's only call, so its id is 1; it is in no chain.
        const ipc::CallHeader header{INTERFACE_QUERY_CODE, ipc::kFlagLastCall, 1, 0};
        // A small frame into a socket nobody has written yet never waits.
        if (ipc::sendFrameBlocking(socket.get(), FrameType::kTransaction,
                                   {{&header, sizeof(header)}}) != OK) {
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
        ipc::ReplyHeader header;
        if (next == OK && frame.type == FrameType::kReply && frame.fds.empty() &&
            frame.size >= sizeof(header)) {
            std::memcpy(&header, frame.payload, sizeof(header));
            if (header.callId == 1 && header.handed == 0) {
                status = header.status;
            }
        }
        if (status == OK && reply.setData(frame.payload + ipc::kReplyPrefixSize,
                                          frame.size - ipc::kReplyPrefixSize) == OK) {
            mLines[query.line].interface = reply.readString16();
        }
        return true;
    }

    std::vector<ServiceListing>& mLines;
    std::chrono::milliseconds mTimeout;
    Clock::time_point mGiveUp;
    std::deque<size_t> mToLookUp;
    std::deque<size_t> mBusy;  // lookups that met WOULD_BLOCK, to ask again
    std::deque<Query> mQueries;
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
