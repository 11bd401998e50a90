// A registry of fake services installed as the default service manager.
#pragma once

#include <gtest/gtest.h>

#include "in_memory_platform.h"
#include "tool_runner.h"

namespace quorlin::testing {

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager = sp<FakeServiceManager>::make();
        installServiceManager(manager);
    }
    void TearDown() override { installServiceManager(nullptr); }

    sp<FakeBinder> addService(const char* name, const char* interface) {
        sp<FakeBinder> binder = sp<FakeBinder>::make(interface);
        manager->add(name, binder);
        return binder;
    }

    sp<FakeServiceManager> manager;
};

// The one-line rendering of a parcel.
inline std::string printed(const Parcel& parcel) {
    OutputCapture capture;
    parcel.print(aout);
    return capture.out();
}

}  // namespace quorlin::testing
