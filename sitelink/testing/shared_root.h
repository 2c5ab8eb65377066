// Test helper: one private host root for the whole test binary, for tests of
// code that reads the local node id once per process. Including this header
// registers the root with the test runner: it is made before the first test
// and removed after the last.
#pragma once

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace sitelink_test {

// The binary's root; null outside the test run.
inline TempRoot*& SharedRootSlot() {
  static TempRoot* root = nullptr;
  return root;
}
inline TempRoot* SharedRoot() { return SharedRootSlot(); }

class SharedRootEnv : public ::testing::Environment {
 public:
  void SetUp() override { SharedRootSlot() = new TempRoot(); }
  void TearDown() override {
    delete SharedRootSlot();
    SharedRootSlot() = nullptr;
  }
};

inline ::testing::Environment* const kSharedRootEnv =
    ::testing::AddGlobalTestEnvironment(new SharedRootEnv);

}  // namespace sitelink_test
