// Scheduled snapshots end to end on harness host A (real etcd, libvirtd,
// a guest with a qcow2 disk on A's loop-mounted btrfs "/volume1"): plancli
// makes and binds the policies, the host keeps the scheduler task, and each
// run of the task (tvsched run) takes one snapshot through the front API
// and applies the retention.
#include <regex>

#include "move_fixture.h"
#include "qxc/clusterlog/cluster_log.h"

namespace guest_move_test {
namespace {

// Key of the GuestReplica record that names the guest; the policies are bound to this id and not
// to the guest's own.
constexpr const char* kProt = "9a8b7c6d-0000-4000-8000-0000000000e1";

class SchedRun : public GuestMove {
 protected:
  // Runs a built binary inside host A and returns its exit code, which the tests compare with 0, 1
  // and 254. args[0] is the binary's name, so args must not be empty. Going through env sets
  // TALVENOR_ROOT, which points the tool at host A's root and not at the machine's own.
  static int Tool(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {"/usr/bin/env", "TALVENOR_ROOT=" + c_->host(kA).root,
                                     "ASAN_OPTIONS=detect_leaks=0"};
    argv.push_back(talvenor::test::BuildDir() + "/bin/" + args[0]);
    argv.insert(argv.end(), args.begin() + 1, args.end());
    out->clear();
    return c_->ExecIn(kA, argv, out);
  }
  // Picks the new policy's id out of plancli's output; empty when the line isn't there.
  static std::string PolicyId(const std::string& out) {
    std::smatch m;
    std::regex re("Create policy: \\[([0-9a-f-]{36})\\]");
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }
  static Json::Value Snaps(const std::string& guest) {
    Json::Value p;
    p["access_key"] = guest;
    p["key_type"] = 0;
    CallResult r = c_->Call(kA, "ULVO.QXC.GuestSnap", 1, "list", p);
    return r.data()["gsnaps"];
  }
};

TEST_F(SchedRun, EachRunTakesOneSnapshotAndRetentionKeepsTwo) {
  const std::string guest = MakeGuest({16}, "sched");
  ASSERT_FALSE(guest.empty());
  ASSERT_EQ(c_->RunIn(kA, [] { return UlvoQXC::QXCEnable(); }), 0);
  // This record has to exist before the sg calls below, since it is what links kProt to the guest.
  Json::Value prot;
  prot[DB::_k::guest_id] = guest;
  prot[DB::_k::status] = 1;
  ASSERT_EQ(c_->RunIn(kA, [&] {
              return DB::Dashboard(DB::DashCate::GuestReplica, kProt).Set(prot, DB::_k::object);
            }),
            0);
  std::string out;
  ASSERT_EQ(Tool({"plancli", "c", "sched", "p1"}, &out), 0) << out;
  const std::string sched = PolicyId(out);
  ASSERT_EQ(Tool({"plancli", "c", "retent", "keep2"}, &out), 0) << out;
  const std::string retent = PolicyId(out);
  ASSERT_EQ(Tool({"plancli", "sn", retent, "2"}, &out), 0) << out;
  // Both policies are bound to the same kProt, so the schedule and the rule of two act on one
  // guest.
  ASSERT_EQ(Tool({"plancli", "sg", retent, kProt, ""}, &out), 0) << out;
  ASSERT_EQ(Tool({"plancli", "sg", sched, kProt, ""}, &out), 0) << out;
  ASSERT_EQ(Tool({"plancli", "cs", sched}, &out), 0) << out;
  ASSERT_EQ(Tool({"snaptimer", "g", sched}, &out), 0) << out;
  Json::Value task;
  ASSERT_TRUE(talvenor::JsonParse(out, &task)) << out;
  // The task carries its own id as the fourth word of its command, the place tid has in the
  // "snaptimer run" call at the end of this test.
  EXPECT_EQ(task["argv"][3].asString(), std::to_string(task["id"].asInt()));
  const std::string tid = std::to_string(task["id"].asInt());

  // Three runs, one after the other (each run's child works on its own).
  std::set<std::string> seen;
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(Tool({"tvsched", "run", tid}, &out), 0) << out;
    bool taken = false;
    // tvsched can return before the snapshot is listed, so this polls for up to 600 waits of 100
    // ms, about a minute. A new id is the sign of success, not a larger list: with two kept, the
    // third run can take the count from 2 to 3 and back to 2 between polls.
    for (int i = 0; i < 600 && !taken; ++i) {
      for (const auto& s : Snaps(guest)) {
        if (!seen.count(s["gsnap_id"].asString())) {
          seen.insert(s["gsnap_id"].asString());
          taken = true;
        }
      }
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(taken) << "run " << run << "\n" << c_->LogContents(kA);
  }
  // The retention of the last run leaves the newest two.
  Json::Value left;
  // The third snapshot can be listed before the retention has deleted the oldest, so a count of 3
  // is allowed for about ten seconds.
  for (int i = 0; i < 100; ++i) {
    left = Snaps(guest);
    if (left.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(left.size(), 2u) << left;
  for (const auto& s : left) {
    EXPECT_EQ(s["desc"].asString(), "Scheduled snapshot taken by [p1]");
  }
  Json::Value lines;
  // The lambda runs in host A and hands back only JSON, so each log entry is flattened to
  // "user|text".
  c_->RunInJson(
      kA,
      [] {
        std::vector<UlvoQXC::ClusterLogEntry> entries;
        UlvoQXC::ClusterLogRead(&entries);
        Json::Value a(Json::arrayValue);
        for (const auto& e : entries) a.append(e.user + "|" + e.text);
        return a;
      },
      &lines);
  int by_system = 0;
  for (const auto& l : lines) {
    const std::string s = l.asString();
    // rfind with position 0 matches only at the start of the line, and the bar makes SYSTEM the
    // whole user name, so a text that merely mentions SYSTEM is not counted.
    if (s.rfind("SYSTEM|", 0) == 0 && s.find("scheduler") != std::string::npos) ++by_system;
  }
  EXPECT_GE(by_system, 3) << lines;

  // Deleted: the next run removes the task and answers 254.
  ASSERT_EQ(Tool({"plancli", "d", sched}, &out), 0) << out;
  EXPECT_EQ(Tool({"snaptimer", "run", sched, tid}, &out), 254) << out;
  EXPECT_EQ(Tool({"snaptimer", "g", sched}, &out), 254) << out;
}

TEST_F(SchedRun, GsnapcliTakesListsRestoresAndClones) {
  const std::string guest = MakeGuest({16}, "cli");
  ASSERT_FALSE(guest.empty());
  std::string out;
  // The last two arguments are the description and the lock: the output must show the lock set,
  // and the list row below must show "d" in its third column.
  ASSERT_EQ(Tool({"gsnapcli", "c", guest, "d", "true"}, &out), 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("create guest snapshot \\[([0-9a-f-]{36})\\]")))
      << out;
  const std::string snap = m[1].str();
  EXPECT_NE(out.find("\"is_user_locked\":true"), std::string::npos) << out;
  ASSERT_EQ(Tool({"gsnapcli", "l", guest}, &out), 0) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(snap + " \\| [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \\| d \\| normal\n")))
      << out;
  ASSERT_EQ(Tool({"gsnapcli", "s", snap}, &out), 0) << out;  // clears desc and lock
  // Reads the snapshot back, because the exit code of "s" alone would not show that both fields
  // changed.
  ASSERT_EQ(Tool({"gsnapcli", "g", snap}, &out), 0) << out;
  EXPECT_NE(out.find("\"desc\":\"\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"is_user_locked\":false"), std::string::npos) << out;
  ASSERT_EQ(Tool({"gsnapcli", "r", guest, snap}, &out), 0) << out;
  EXPECT_NE(out.find("restore guest snapshot [" + snap + "]"), std::string::npos) << out;
  ASSERT_EQ(Tool({"gsnapcli", "o", snap, "cli-copy"}, &out), 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("cloned guest: \\[[0-9a-f-]{36}\\]"))) << out;
  // A snapshot of another guest cannot be restored onto this one.
  EXPECT_EQ(Tool({"gsnapcli", "r", "6f1c2d3e-0000-4000-8000-0000000000ff", snap}, &out), 1) << out;
  EXPECT_NE(out.find("Failed to restore guest snapshot [" + snap + "] of guest with err ["),
            std::string::npos)
      << out;
  // The refused restore must leave the snapshot in place, or this delete would have nothing to
  // remove.
  ASSERT_EQ(Tool({"gsnapcli", "d", snap}, &out), 0) << out;
  ASSERT_EQ(Tool({"gsnapcli", "l", guest}, &out), 0) << out;
  EXPECT_EQ(out.find(snap), std::string::npos) << out;
}

}  // namespace
}  // namespace guest_move_test
