// A plan made by the cluster's create pairs the guest's disk with a DR copy
// on B; after a real sync A -> B, site_promote on B makes the copy usable
// from the snapshot that arrived, and snap_rollback puts it back there.
#include "replica_fixture.h"

#include "guestlib/records/dr_vdisk.h"

namespace replica_test {
namespace {

class ReplicaSiteE2E : public ReplicaFixture {};

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(ReplicaSiteE2E, PromoteAndRollBackTheCopyOfASyncedDisk) {
  ASSERT_TRUE(FillDisk(2 << 20, 11));
  const std::string synced = FileText(DiskFile());
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  // The create paired kDisk with a DR copy on kRepoB.
  Json::Value copies;
  ASSERT_TRUE(c_->RunInJson(
      B,
      [] {
        std::vector<UlvoQXC::tagVDiskRep> all;
        Json::Value a(Json::arrayValue);
        if (UlvoQXC::vDiskCollect(all, true) != 0) return Json::Value();
        for (const auto& d : all)
          if (d.guest_id == kGuest && d.replica_role == UlvoQXC::kReplicaRoleDrCopy)
            a.append(d.dr_target_id);
        return a;
      },
      &copies));
  ASSERT_EQ(copies.size(), 1u) << copies;
  const std::string copy = copies[0].asString();

  CallResult s = FrontSync(id);
  ASSERT_TRUE(s.success()) << s.raw << Log(A) << Log(B);
  ASSERT_TRUE(FillDisk(2 << 20, 12));  // A's disk moves on after the sync

  // This fixture's hosts serve no DR plan module: the plan's failover is
  // refused and the copy is promoted directly.
  Json::Value p;
  p["guest_id"] = kGuest;
  CallResult r = c_->Call(B, kReplica, 1, "site_promote", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(B);
  const std::string working =
      c_->host(B).root + "/volume1/@talvenor/" + kRepoB + "/" + kDisk + ".qcow2";
  EXPECT_EQ(FileText(working), synced);

  std::ofstream(working, std::ios::trunc) << "changed on B";
  Json::Value q;
  q["lun_ids"].append(copy);
  r = c_->Call(B, kReplica, 1, "snap_rollback", q);
  ASSERT_TRUE(r.success()) << r.raw << Log(B);
  EXPECT_EQ(FileText(working), synced);
  c_->RunIn(A, [] { return UlvoQXC::DrTargetsRemove(kGuest, "") == 0 ? 0 : 1; });
  fs::remove(working);
}

}  // namespace
}  // namespace replica_test
