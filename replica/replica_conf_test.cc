// The replica store on a temporary host root: rows, cache, plan-info files.

#include "replica/replica_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "replica/replica_conf_cache.h"
#include "replica/replica_plan_info.h"

namespace {

using namespace UlvoBtrfsReplica;
using Flag = ReplicaConfUpdateFlag;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/webreplica_store_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    ReplicaConf::resetPlanStatusClock();
  }
  void TearDown() override {
    talvenor::SetHostRoot("/");
    std::filesystem::remove_all(root_);
  }
  static ReplicaConf NewConf() {
    ReplicaConf c;
    c.src_path = "/volume1/share";
    c.dst_path = "/volume2/share";
    c.dstnodeid = "node-b";
    c.additional["k"] = "v";
    return c;
  }
  static Json::Value PlanInfo(const std::string& id) {
    Json::Value v;
    talvenor::JsonFromFile(ReplicaPlanInfo(id).InfoPath(), &v);
    return v;
  }
  std::string root_;
};

TEST_F(StoreTest, CreateSetsDirectionPlanInfoAndModes) {
  ReplicaConf sender = NewConf();
  ASSERT_EQ(0, ReplicaConf::Create(sender, false));
  EXPECT_TRUE(IsUuidText(sender.replica_id));
  EXPECT_EQ(2, sender.direction);
  EXPECT_FALSE(sender.loaded);
  Json::Value info = PlanInfo(sender.replica_id);
  EXPECT_EQ("1", info["plan_status"].asString());
  EXPECT_EQ("", info["token"].asString());

  struct stat st;
  ASSERT_EQ(0, stat(ReplicaPlanInfo(sender.replica_id).InfoPath().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(ReplicaPlanInfo::InfoDir().c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  ASSERT_EQ(0, stat((root_ + "/var/packages/Talvenor/etc/snap_replica.db").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  ReplicaConf local = NewConf();
  ASSERT_EQ(0, ReplicaConf::Create(local, true));
  EXPECT_EQ(4, local.direction);

  ReplicaConf receiver = NewConf();
  receiver.replica_id = "6f1c1f0e-2b1d-4c55-9a3e-0d9b7f1e2a10";
  ASSERT_EQ(0, ReplicaConf::Create(receiver, false));
  EXPECT_EQ(1, receiver.direction);

  // Not loaded yet: no update.
  EXPECT_EQ(1006, sender.Update(Flag{Flag::kToken}));

  ReplicaConf got;
  ASSERT_EQ(0, ReplicaConf::Get(sender.replica_id, got));
  EXPECT_TRUE(got.loaded);
  EXPECT_EQ("/volume1/share", got.src_path);
  EXPECT_EQ(2, got.direction);
  EXPECT_EQ(1, got.plan_status);
  EXPECT_EQ("v", got.additional["k"].asString());

  std::vector<ReplicaConf> all;
  ASSERT_EQ(0, ReplicaConf::List(all));
  EXPECT_EQ(3u, all.size());
}

TEST_F(StoreTest, BadInputChangesNothing) {
  ReplicaConf c = NewConf();
  c.dst_path.clear();
  EXPECT_EQ(1004, ReplicaConf::Create(c, false));
  for (const char* bad : {"../../x", "a/b", "not-a-uuid"}) {
    ReplicaConf d = NewConf();
    d.replica_id = bad;
    EXPECT_EQ(1001, ReplicaConf::Create(d, false)) << bad;
    ReplicaConf out;
    EXPECT_EQ(1036, ReplicaConf::Get(bad, out)) << bad;
    EXPECT_EQ(0, ReplicaConf::Delete(bad)) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/packages/Talvenor/etc/x"));
  EXPECT_EQ(0, ReplicaConf::Delete(""));
  ReplicaConf out;
  EXPECT_EQ(1036, ReplicaConf::Get("6f1c1f0e-2b1d-4c55-9a3e-0d9b7f1e2a11", out));
}

// A repeated create of an existing id keeps the live token and plan status.
TEST_F(StoreTest, RepeatedCreateKeepsLiveState) {
  ReplicaConf c = NewConf();
  ASSERT_EQ(0, ReplicaConf::Create(c, false));
  ReplicaConf live;
  ASSERT_EQ(0, ReplicaConf::Get(c.replica_id, live));
  live.plan_status = 2;
  live.token = "0e7c1d9a-3f5b-4a8e-9c2d-1b6f4e8a7d30";
  ASSERT_EQ(0, live.Update(Flag{Flag::kToken | Flag::kPlanStatus}));

  ReplicaConf again = NewConf();
  again.replica_id = c.replica_id;
  EXPECT_EQ(1007, ReplicaConf::Create(again, false));
  Json::Value info = PlanInfo(c.replica_id);
  EXPECT_EQ("2", info["plan_status"].asString());
  EXPECT_EQ(live.token, info["token"].asString());
}

TEST_F(StoreTest, UpdateFlagsTouchPlanInfoOrTable) {
  ReplicaConf c = NewConf();
  ASSERT_EQ(0, ReplicaConf::Create(c, false));
  ReplicaConf r;
  ASSERT_EQ(0, ReplicaConf::Get(c.replica_id, r));
  // Fill the cache with the row.
  ASSERT_TRUE(ReplicaConfCache::HasConf(c.replica_id));
  ReplicaConfDB db;
  Json::Value row_before;
  ASSERT_TRUE(db.Get(c.replica_id, row_before));
  ReplicaConfCache cache(c.replica_id);
  ASSERT_TRUE(cache.GetCachedData().isMember(c.replica_id));

  // 0x48: plan-info only; table and cache untouched.
  r.plan_status = 2;
  r.token = "0e7c1d9a-3f5b-4a8e-9c2d-1b6f4e8a7d30";
  r.dst_path = "/elsewhere";
  ASSERT_EQ(0, r.Update(Flag{0x48}));
  Json::Value row_after;
  ASSERT_TRUE(db.Get(c.replica_id, row_after));
  EXPECT_EQ(row_before, row_after);
  EXPECT_TRUE(cache.GetCachedData().isMember(c.replica_id));
  EXPECT_EQ("2", PlanInfo(c.replica_id)["plan_status"].asString());
  EXPECT_EQ(2, ReplicaConf::getPlanStatus(c.replica_id));

  // 0x44: plan-info, cache entry dropped, dst_path and plan_status columns.
  r.plan_status = 4;
  ASSERT_EQ(0, r.Update(Flag{0x44}));
  EXPECT_FALSE(cache.GetCachedData().isMember(c.replica_id));
  ASSERT_TRUE(db.Get(c.replica_id, row_after));
  EXPECT_EQ("/elsewhere", row_after["dst_path"].asString());
  EXPECT_EQ(4, row_after["plan_status"].asInt());
  EXPECT_EQ("", row_after["token"].asString());
  EXPECT_EQ("4", PlanInfo(c.replica_id)["plan_status"].asString());

  // Invalid plan status values.
  for (int bad : {3, 128, -1}) {
    ReplicaConf b = r;
    b.plan_status = bad;
    EXPECT_FALSE(b.isValid()) << bad;
  }
}

TEST_F(StoreTest, PlanInfoReadsAndDelete) {
  ReplicaConf c = NewConf();
  ASSERT_EQ(0, ReplicaConf::Create(c, false));
  // The plan-info file is authoritative.
  ReplicaPlanInfo info(c.replica_id);
  ASSERT_TRUE(info.SetKeyValue("token", "0e7c1d9a-3f5b-4a8e-9c2d-1b6f4e8a7d31"));
  ReplicaConf got;
  ASSERT_EQ(0, ReplicaConf::Get(c.replica_id, got));
  EXPECT_EQ("0e7c1d9a-3f5b-4a8e-9c2d-1b6f4e8a7d31", got.token);

  // Without "plan_status": 1.
  ASSERT_TRUE(talvenor::JsonToFile(Json::Value(Json::objectValue), info.InfoPath(), 0644));
  EXPECT_EQ(1, ReplicaConf::getPlanStatus(c.replica_id));

  // A link at the file's place is not followed.
  std::string target = root_ + "/target.json";
  std::ofstream(target) << "{\"plan_status\":\"2\"}";
  unlink(info.InfoPath().c_str());
  ASSERT_EQ(0, symlink(target.c_str(), info.InfoPath().c_str()));
  EXPECT_EQ(1, ReplicaConf::getPlanStatus(c.replica_id));
  EXPECT_FALSE(info.SetKeyValue("plan_status", "1"));
  unlink(info.InfoPath().c_str());

  // The const read re-reads at most every 2 seconds per process.
  ASSERT_TRUE(info.SetKeyValue("plan_status", "8"));
  ReplicaConf a, b;
  ASSERT_EQ(0, ReplicaConf::Get(c.replica_id, a));
  ASSERT_EQ(0, ReplicaConf::Get(c.replica_id, b));
  ReplicaConf::resetPlanStatusClock();
  EXPECT_EQ(8, a.getPlanStatus());
  ASSERT_TRUE(info.SetKeyValue("plan_status", "1"));
  b.plan_status = 64;
  EXPECT_EQ(64, b.getPlanStatus());

  ASSERT_EQ(0, ReplicaConf::Delete(c.replica_id));
  EXPECT_FALSE(info.Exists());
  EXPECT_EQ(1036, ReplicaConf::Get(c.replica_id, got));
}

}  // namespace
