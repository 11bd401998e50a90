// Bad and slow peers acting while the load runs: each fault is checked for
// what its peer must get, and counted.
#pragma once

#include <deque>
#include <memory>

#include "load.h"
#include "raw_peer.h"

namespace quorlin::load {

class FaultInjector {
  public:
    FaultInjector(const Options& options, const Platform& platform, Tally& tally);
    // Closes every connection still held, and with them the names they hold.
    ~FaultInjector();

    // Acts out the next fault in turn and checks its outcome.
    void injectNext();
    uint64_t survived() const { return mSurvived; }

  private:
    bool badFrame();
    bool halfFrame();
    bool clientThatNeverReads();
    bool hungService();
    bool serviceKilledMidCall();
    void hold(std::deque<std::unique_ptr<testing::RawPeer>>& held,
              std::unique_ptr<testing::RawPeer> peer, size_t most);

    const Options& mOptions;
    const Platform& mPlatform;
    Tally& mTally;
    uint64_t mInjected = 0;
    uint64_t mSurvived = 0;
    uint64_t mBadFrames = 0;
    std::deque<std::unique_ptr<testing::RawPeer>> mHalfFrames;
    std::deque<std::unique_ptr<testing::RawPeer>> mNonReaders;
    std::deque<std::unique_ptr<testing::RawPeer>> mHungServices;
};

}  // namespace quorlin::load
