#include "fair_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlin::ipc {
namespace {

// One user's many waiting calls do not keep another's waiting: users take
// turns, and each user's calls keep their order.
TEST(FairQueue, UsersTakeTurnsAndEachKeepsItsOrder) {
    FairQueue<std::string> queue;
    for (int i = 0; i < 256; ++i) {
        queue.push(1000, "busy" + std::to_string(i));
    }
    queue.push(2000, "other");
    queue.push(0, "root");
    EXPECT_EQ(queue.size(), 258u);
    EXPECT_EQ(queue.pop(), "busy0");
    EXPECT_EQ(queue.pop(), "other") << "one handler's turn, not 256";
    EXPECT_EQ(queue.pop(), "root");
    EXPECT_EQ(queue.pop(), "busy1");
    queue.push(2000, "again");
    EXPECT_EQ(queue.pop(), "busy2");
    EXPECT_EQ(queue.pop(), "again");
    queue.clear();
    EXPECT_TRUE(queue.empty());
    queue.push(3000, "fresh");
    EXPECT_EQ(queue.pop(), "fresh");
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace quorlin::ipc
