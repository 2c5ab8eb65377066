/*
 * Runs the readiness checks and the failure switch against a store started by the fixture. The
 * first test moves one host from outside a cluster to enabled, then to recorded, so its steps
 * depend on their order. Both tests write the shared fault file and remove it before they end, so
 * that no forced result reaches a later test.
 */
#include "qxc/services/host_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "qxc/store/dashboard.h"
#include "qxc/store/faults.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "testing/etcd_fixture.h"

namespace UlvoQXC {
namespace {

constexpr char kHost[] = "11111111-2222-3333-4444-555555555555";

void WriteFaults(const std::string& text, int mode) {
  std::ofstream(FaultFilePath()) << text;
  // The temporary stream is closed at the end of the statement above, so the text is on file
  // before the mode is set.
  chmod(FaultFilePath().c_str(), mode);
}

TEST(HostStateTest, ReadyOnlyInsideAClusterWithItsHostRecordAndMinorWithoutStore) {
  Testing::EtcdFixture etcd;
  ASSERT_TRUE(etcd.Start(kHost));
  // Outside any cluster: never ready, never minor.
  EXPECT_FALSE(QXCHostIsReady());
  EXPECT_FALSE(QXCHostIsMinor());
  ASSERT_EQ(QXCEnable(), 0);
  EXPECT_FALSE(QXCHostIsReady()) << "no Host record yet";
  Json::Value rec;
  rec["host_id"] = kHost;
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, kHost).Set(rec, DB::_k::object), 0);
  EXPECT_TRUE(QXCHostIsReady());
  EXPECT_FALSE(QXCHostIsMinor());
  // The failure switch can force minority.
  WriteFaults(R"({"QXCHostIsMinor": {"result": 1}})", 0600);
  EXPECT_TRUE(QXCHostIsMinor());
  unlink(FaultFilePath().c_str());
  etcd.Stop();
}

TEST(HostStateTest, FailureSwitchCountsDownThenFires) {
  Testing::EtcdFixture etcd;
  ASSERT_TRUE(etcd.Start(kHost));
  WriteFaults(R"({"vDiskCreate": {"after": 2, "result": -2, "out": [7]}, "repo_create": 5})",
              0600);
  int rc = 0;
  Json::Value out;
  EXPECT_FALSE(FaultTake("vDiskCreate", &rc, &out));
  EXPECT_FALSE(FaultTake("vDiskCreate", &rc, &out));
  // "after": 2 lets two calls pass; the third is the first to fire and fills in both the result
  // and "out".
  EXPECT_TRUE(FaultTake("vDiskCreate", &rc, &out));
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(out[0].asInt(), 7);
  EXPECT_TRUE(FaultTake("vDiskCreate", &rc, &out)) << "stays on at 0";
  EXPECT_FALSE(FaultTake("repo_create", &rc)) << "plain codes belong to the older switch";
  EXPECT_FALSE(FaultTake("other", &rc));
  // A file others may read or write is ignored.
  WriteFaults(R"({"vDiskCreate": {"result": -1}})", 0644);
  EXPECT_FALSE(FaultTake("vDiskCreate", &rc));
  unlink(FaultFilePath().c_str());
  etcd.Stop();
}

}  // namespace
}  // namespace UlvoQXC
