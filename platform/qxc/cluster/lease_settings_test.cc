// The lease times and the lease verdict of a host without the cluster's
// copy of the times, from its settings file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qxc/cluster/lease_fence.h"
#include "testing/host_conf_root.h"

namespace UlvoQXC {
namespace {

class LeaseSettingsTest : public testing::HostConfRoot {
 protected:
  LeaseSettingsTest() : HostConfRoot("leasesettings") {}
};

TEST_F(LeaseSettingsTest, LeaseTimesComeFromOneReadOfTheSettings) {
  // A host without the cluster's copy: its own settings, within their floors.
  Write("host_id=h\nliveness_lease_sec=12\nliveness_fence_sec=7\n"
        "liveness_fence_margin_sec=\"4\"\nliveness_watchdog=1\n");
  LeaseTimes t = LeaseTimesGet();
  EXPECT_EQ(t.lease_sec, 12);
  EXPECT_EQ(t.fence_sec, 7);
  EXPECT_EQ(t.margin_sec, 4);
  EXPECT_TRUE(t.watchdog);
  // Out of bounds or unreadable: clamped, or the default.
  Write("liveness_lease_sec=9999\nliveness_fence_sec=1\nliveness_fence_margin_sec=x\n");
  t = LeaseTimesGet();
  EXPECT_EQ(t.lease_sec, 300);
  EXPECT_EQ(t.fence_sec, 3);
  EXPECT_EQ(t.margin_sec, 5);
  EXPECT_FALSE(t.watchdog);
  t = LeaseTimesFromSettings();
  EXPECT_EQ(t.lease_sec, 9999);
  EXPECT_EQ(t.fence_sec, 1);
  EXPECT_EQ(t.margin_sec, 5);
  // Outside any cluster (no host id) the verdict is so, whatever the stamp.
  EXPECT_EQ(LeaseVerdictNow(), LeaseVerdict::kOutside);
  Write("host_id=h\n");
  EXPECT_EQ(LeaseVerdictNow(), LeaseVerdict::kNoLease);
  // A stamp of this boot, just written: held; one older than the fence
  // time of the settings: lapsed.
  ASSERT_TRUE(BeatStampWrite(BootClockMs(), 10));
  EXPECT_EQ(LeaseVerdictNow(), LeaseVerdict::kHeld);
  ASSERT_TRUE(BeatStampWrite(BootClockMs() - 7000, 10));
  EXPECT_EQ(LeaseVerdictNow(), LeaseVerdict::kLapsed);
  Write("host_id=h\nliveness_lease_sec=20\nliveness_fence_sec=8\n");
  EXPECT_EQ(LeaseVerdictNow(), LeaseVerdict::kHeld);
}

}  // namespace
}  // namespace UlvoQXC
