// A test suite whose tests share one real etcd member (see etcd_fixture.h),
// started before the suite's first test and stopped after its last.
#pragma once

#include <gtest/gtest.h>

#include "testing/etcd_fixture.h"

namespace UlvoQXC {
namespace Testing {

class EtcdSuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = new EtcdFixture();
    ASSERT_TRUE(etcd_->Start());
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  static inline EtcdFixture* etcd_ = nullptr;

 public:
  // The suite's member's root folder (its log is talvenor.log there).
  static std::string etcd_root() { return etcd_ ? etcd_->root() : std::string(); }
};

}  // namespace Testing
}  // namespace UlvoQXC
