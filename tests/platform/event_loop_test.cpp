// The loop's timers: a delay too far for the clock, and the wait for one.
#include "event_loop.h"

#include <gtest/gtest.h>

#include <climits>

namespace quorlin::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

TEST(EventLoopTimers, ADelayPastTheClocksReachNeverComesDue) {
    EventLoop loop;
    ASSERT_EQ(loop.status(), OK);
    bool farFired = false;
    bool dueFired = false;
    loop.after(std::chrono::milliseconds::max(), [&] { farFired = true; });
    loop.after(0ms, [&] { dueFired = true; });
    loop.runOnce(0);
    EXPECT_TRUE(dueFired) << "the timer already due runs in the same pass";
    EXPECT_FALSE(farFired) << "the far deadline wrapped into the past";
}

TEST(EventLoopTimers, DeadlinesSaturateAtTheClocksEnd) {
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(deadlineAfter(now, 5ms), now + 5ms);
    EXPECT_EQ(deadlineAfter(now, -5ms), now);
    EXPECT_EQ(deadlineAfter(now, std::chrono::milliseconds::min()), now);
    EXPECT_EQ(deadlineAfter(now, std::chrono::milliseconds::max()), Clock::time_point::max());
    // A year in seconds, the manager's longest idle time, fits as it is.
    EXPECT_EQ(deadlineAfter(now, std::chrono::seconds(31536000)),
              now + std::chrono::seconds(31536000));
}

TEST(EventLoopTimers, TheWaitIsWholeMillisecondsWithinAnInt) {
    EXPECT_EQ(waitMilliseconds(Clock::duration::zero()), 0);
    EXPECT_EQ(waitMilliseconds(-1ns), 0);
    EXPECT_EQ(waitMilliseconds(1ns), 1);
    EXPECT_EQ(waitMilliseconds(1500us), 2);
    EXPECT_EQ(waitMilliseconds(std::chrono::seconds(31536000)), INT_MAX);
    EXPECT_EQ(waitMilliseconds(Clock::duration::max()), INT_MAX);
}

}  // namespace
}  // namespace quorlin::ipc
