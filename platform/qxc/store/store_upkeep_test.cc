#include "qxc/store/store_upkeep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "qxc/store/etcd_client.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

class StoreUpkeepTest : public Testing::EtcdSuiteTest {};

TEST_F(StoreUpkeepTest, DefragmentsOnlyAFileMostlyFreeAndGivesTheSpaceBack) {
  EtcdClient etcd;
  int64_t size = 0, in_use = 0, revision = 0;
  ASSERT_EQ(etcd.Status(&size, &in_use, &revision), kEtcdOk);
  EXPECT_GT(size, 0);
  EXPECT_GT(revision, 0);
  // Little free space: nothing to do.
  EXPECT_EQ(StoreDefragmentIfWasteful(), 0);

  // 24 MiB written, then dropped with their history.
  const std::string value(256 << 10, 'x');
  for (int i = 0; i < 96; ++i)
    ASSERT_EQ(etcd.Put("/upkeep/" + std::to_string(i), value), kEtcdOk);
  ASSERT_EQ(etcd.Delete("/upkeep/", true), kEtcdOk);
  ASSERT_EQ(etcd.Status(nullptr, nullptr, &revision), kEtcdOk);
  ASSERT_EQ(etcd.Compact(revision), kEtcdOk);
  // The member commits the freed pages a moment later.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(etcd.Status(&size, &in_use), kEtcdOk);
    if (size - in_use > (16ll << 20)) break;
    ASSERT_EQ(etcd.Put("/upkeep/tick", std::to_string(i)), kEtcdOk);
    usleep(100000);
  }
  ASSERT_GT(size - in_use, 16ll << 20) << size << " " << in_use;

  // Below a threshold larger than the free space: still nothing.
  EXPECT_EQ(StoreDefragmentIfWasteful(size), 0);
  EXPECT_EQ(StoreDefragmentIfWasteful(8ll << 20), 1);
  int64_t after = 0;
  ASSERT_EQ(etcd.Status(&after, nullptr), kEtcdOk);
  EXPECT_LT(after, size - (16ll << 20)) << size << " -> " << after;
  // The store still answers.
  ASSERT_EQ(etcd.Put("/upkeep/after", "1"), kEtcdOk);
}

}  // namespace
}  // namespace UlvoQXC
