// aout and aerr as a program sees them: ready before main and after it.
#include "platform_fixture.h"

namespace quorlin::testing {
namespace {

TEST(StandardStreams, ServeStaticConstructorsAndDestructors) {
    const ProcessResult result = runProcess({programPath("quorlin-test-early-output")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "before main\nin main\nafter main\n");
    EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace quorlin::testing
