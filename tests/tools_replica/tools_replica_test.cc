// snaptimer's replication child on two harness hosts: a schedule policy
// bound to a replication plan of A's guest; a scheduled run syncs the plan
// through the front, and B then holds the new snapshot, received from A's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "replica_fixture.h"

namespace {

using replica_test::A;
using replica_test::B;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;

class SnaptimerReplica : public replica_test::ReplicaFixture {
 protected:
  // A tool of this build run in host A's namespace with its root: its exit
  // status, its output in `out`.
  static int Tool(const std::string& prog, const std::vector<std::string>& args,
                  std::string* out) {
    std::vector<std::string> argv = {"/usr/bin/env", "TALVENOR_ROOT=" + c_->host(A).root,
                                     "ASAN_OPTIONS=detect_leaks=0",
                                     talvenor::test::BuildDir() + "/bin/" + prog};
    argv.insert(argv.end(), args.begin(), args.end());
    return c_->ExecIn(A, argv, out);
  }
};

TEST_F(SnaptimerReplica, ScheduledRunSyncsTheReplicationPlanToB) {
  ASSERT_TRUE(FillDisk(2 << 20, 5));
  const std::string protect = MakePlan();
  ASSERT_EQ(protect.size(), 36u);
  std::string out;
  ASSERT_EQ(Tool("plancli", {"sg", sched_, "", protect}, &out), 0) << out;
  const int copies = ListOn(B, protect)["count"].asInt();

  ASSERT_EQ(Tool("snaptimer", {"run", sched_, "1"}, &out), 0) << out;
  // The run's child works on after the run ended (on a busy machine the
  // send may take minutes).
  const std::string desc = "Scheduled replication sync taken by [hourly]";
  std::string gsnap;
  for (int i = 0; i < 1500 && gsnap.empty(); ++i) {
    const Json::Value list = ListOn(B, protect);
    for (const auto& g : list["gsnaps"]) {
      if (g["desc"].asString() == desc) gsnap = g["gsnap_id"].asString();
    }
    if (gsnap.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(gsnap.empty()) << ListOn(B, protect) << Log(A) << Log(B);
  EXPECT_EQ(ListOn(B, protect)["count"].asInt(), copies + 1);
  const std::string on_a = SnapDir(A) + "/" + gsnap;
  const std::string on_b = SnapDir(B) + "/" + gsnap;
  ASSERT_FALSE(SubvolUuid(on_a, false).empty());
  EXPECT_EQ(SubvolUuid(on_b, true), SubvolUuid(on_a, false));
  EXPECT_TRUE(ReadOnly(on_b));
  EXPECT_EQ(c_->ExecIn(A, {"/usr/bin/cmp", on_b + "/" + replica_test::kDisk + ".qcow2",
                           DiskFile()},
                       &out),
            0)
      << out;
  // The copy is listed on B before the sync on A has ended (its records and
  // the DR host's configuration follow the send): the plan is normal again
  // once the sync's mark is cleared.
  int status = -1;
  for (int i = 0; i < 600; ++i) {
    status = Get(DB::DashCate::GuestReplica, protect)[K::status].asInt();
    if (status == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 1);
}

}  // namespace
