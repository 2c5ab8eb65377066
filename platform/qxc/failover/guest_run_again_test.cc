// The note a host keeps of a guest it stopped to keep one writer, and the
// mark it becomes in the guest's record: only while the record still
// names this host and the stopped instance; an administrator's stop drops
// both, and a guest that runs as another instance loses its mark.
#include "qxc/failover/guest_run_again.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "qxc/failover/guest_qemu_procs.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/store/dashboard.h"
#include "talvenor/json_util.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;

constexpr char kGuest[] = "99999999-0000-4000-8000-0000000000a1";
constexpr char kSelf[] = "11111111-2222-3333-4444-555555555555";  // the fixture's host
constexpr char kOther[] = "aaaaaaaa-0000-4000-8000-00000000000c";

class RunAgainTest : public Testing::EtcdSuiteTest {
 protected:
  static void Record(const std::string& host, int state, const std::string& gen,
                     const std::string& migrate_dest = "") {
    Json::Value o;
    o["name"] = "g";
    o[DB::_k::host_id] = host;
    o[DB::_k::state] = state;
    o[kGuestGenMember] = gen;
    if (!migrate_dest.empty()) o["migrate_dest"] = migrate_dest;
    ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(o, DB::_k::object), 0);
  }
  static Json::Value Object() {
    Json::Value o;
    EXPECT_EQ(Dashboard(DashCate::Guest, kGuest).Get(o, DB::_k::object), 0);
    return o;
  }
};

TEST_F(RunAgainTest, ANoteBecomesAMarkOnlyWhileTheRecordIsStillThisHostsInstance) {
  struct Case {
    const char* name;
    std::string host;
    int state;
    std::string gen;  // the record's
    std::string migrate_dest;
    std::string noted_gen;
    bool marked;
  } cases[] = {
      {"running here, its stop not recorded yet", kSelf, 1, "g1", "", "g1", true},
      {"recorded off here", kSelf, 0, "g1", "", "g1", true},
      {"noted without a generation", kSelf, 1, "g1", "", "", true},
      {"recovered elsewhere meanwhile", kOther, 0, "g2", "", "g1", false},
      {"started again as another instance", kSelf, 1, "g2", "", "g1", false},
      {"being migrated", kSelf, 1, "g1", kOther, "g1", false},
      {"migrating (state 6)", kSelf, 6, "g1", "", "g1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record(c.host, c.state, c.gen, c.migrate_dest);
    ASSERT_TRUE(GuestRunAgainNote(kGuest, c.noted_gen, kRunAgainByFence));
    EXPECT_EQ(GuestRunAgainNoted(), std::vector<std::string>{kGuest});
    // Nothing is started: a guest still recorded running waits for its
    // stop to be recorded; others are not this host's, or not marked.
    EXPECT_EQ(GuestRunAgainPass({}), 0);
    EXPECT_TRUE(GuestRunAgainNoted().empty());
    const Json::Value o = Object();
    EXPECT_EQ(GuestRunAgainMarkedFor(o, kSelf), c.marked) << o;
    if (c.marked) {
      EXPECT_EQ(o[kRunAgainMark]["gen"].asString(), c.gen) << o;
      EXPECT_EQ(o[kRunAgainMark]["by"].asString(), "fence") << o;
      EXPECT_EQ(GuestRunAgainMarkedHere(), std::vector<std::string>{kGuest});
      // Running as another instance (someone started it): the mark goes.
      Record(kSelf, 1, "g9");
      Json::Value again = Object();
      again[kRunAgainMark] = o[kRunAgainMark];
      ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(again, DB::_k::object), 0);
      EXPECT_EQ(GuestRunAgainPass({kGuest}), 0);
      EXPECT_FALSE(Object().isMember(kRunAgainMark)) << Object();
    }
  }
}

TEST_F(RunAgainTest, AnAdministratorsStopDropsNoteAndMark) {
  Record(kSelf, 1, "g1");
  ASSERT_TRUE(GuestRunAgainNote(kGuest, "g1", kRunAgainByFence));
  ASSERT_EQ(GuestRunAgainPass({}), 0);
  ASSERT_TRUE(GuestRunAgainMarkedFor(Object(), kSelf));
  // A second stop noted before the administrator's: both go.
  ASSERT_TRUE(GuestRunAgainNote(kGuest, "g1", kRunAgainByFence));
  EXPECT_EQ(GuestRunAgainForget(kGuest), 0);
  EXPECT_TRUE(GuestRunAgainNoted().empty());
  EXPECT_FALSE(Object().isMember(kRunAgainMark)) << Object();
  // Recorded off by the administrator's stop: nothing marks it again.
  Record(kSelf, 0, "g1");
  EXPECT_EQ(GuestRunAgainPass({kGuest}), 0);
  EXPECT_FALSE(Object().isMember(kRunAgainMark)) << Object();
  // Bad input changes nothing.
  EXPECT_FALSE(GuestRunAgainNote("not-a-guest", "g1", kRunAgainByFence));
  EXPECT_FALSE(GuestRunAgainNote(kGuest, "g 1", kRunAgainByFence));
  EXPECT_LT(GuestRunAgainForget("../x"), 0);
  EXPECT_TRUE(GuestRunAgainNoted().empty());

  // A stop asked while the store is out of reach drops the note, so the
  // lease's return marks nothing; the next pass forgets that stop too.
  Record(kSelf, 1, "g1");
  ASSERT_TRUE(GuestRunAgainNote(kGuest, "g1", kRunAgainByFence));
  EXPECT_EQ(GuestRunAgainForgetNote(kGuest), 0);
  Record(kSelf, 0, "g1");
  EXPECT_EQ(GuestRunAgainPass({}), 0);
  EXPECT_FALSE(Object().isMember(kRunAgainMark)) << Object();
  EXPECT_TRUE(GuestRunAgainNoted().empty());
}

// A fencer's note written just after an administrator's stop of the same
// instance (the two raced) brings nothing back: the stop wins, with the
// store in reach or not. A later instance stopped by a fencer still runs
// again.
TEST_F(RunAgainTest, AnAdministratorsStopWinsOverAFencersNoteWrittenAfterIt) {
  for (const bool store_in_reach : {true, false}) {
    SCOPED_TRACE(store_in_reach ? "the store in reach" : "the store out of reach");
    Record(kSelf, 1, "g1");
    EXPECT_EQ(store_in_reach ? GuestRunAgainForget(kGuest) : GuestRunAgainForgetNote(kGuest), 0);
    if (store_in_reach)
      EXPECT_EQ(Object()[kRunAgainRefused]["host"].asString(), kSelf) << Object();
    ASSERT_TRUE(GuestRunAgainNote(kGuest, "g1", kRunAgainByFence));
    ASSERT_TRUE(GuestRunAgainNote(kGuest, "", kRunAgainByFence));
    // Its stop is recorded (the record keeps what the administrator's stop
    // wrote into it).
    Json::Value off = Object();
    off[DB::_k::state] = 0;
    ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(off, DB::_k::object), 0);
    EXPECT_EQ(GuestRunAgainPass({kGuest}), 0);
    EXPECT_FALSE(Object().isMember(kRunAgainMark)) << Object();
    EXPECT_TRUE(GuestRunAgainNoted().empty());
    // A fence long after the stop (a shutdown the guest ignored, and it ran
    // on) is a stop of its own: that note marks the instance again.
    if (store_in_reach) {
      Json::Value early = Object();
      early[DB::_k::state] = 1;
      early[kRunAgainRefused]["at"] = static_cast<Json::Int64>(time(nullptr) - 86400);
      ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(early, DB::_k::object), 0);
      ASSERT_TRUE(GuestRunAgainNote(kGuest, "g1", kRunAgainByFence));
      EXPECT_EQ(GuestRunAgainPass({}), 0);
      EXPECT_TRUE(GuestRunAgainMarkedFor(Object(), kSelf)) << Object();
      // The same stop recorded by another host: its clock is not this
      // host's, so the stop wins whatever its time.
      Json::Value elsewhere = Object();
      elsewhere.removeMember(kRunAgainMark);
      elsewhere[kRunAgainRefused]["host"] = kOther;
      ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(elsewhere, DB::_k::object), 0);
      ASSERT_TRUE(GuestRunAgainNote(kGuest, "g1", kRunAgainByFence));
      EXPECT_EQ(GuestRunAgainPass({}), 0);
      EXPECT_FALSE(Object().isMember(kRunAgainMark)) << Object();
    }

    // Started again by someone, as a new instance, which a fencer stops.
    Json::Value next = Object();
    next[DB::_k::state] = 1;
    next[kGuestGenMember] = "g2";
    ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(next, DB::_k::object), 0);
    ASSERT_TRUE(GuestRunAgainNote(kGuest, "g2", kRunAgainByFence));
    EXPECT_EQ(GuestRunAgainPass({}), 0);
    EXPECT_TRUE(GuestRunAgainMarkedFor(Object(), kSelf)) << Object();
    EXPECT_EQ(Object()[kRunAgainMark]["gen"].asString(), "g2") << Object();
  }
}

// A guest marked while its host was cut off but alive (a live move from it
// ended off elsewhere) whose record says running again since that host is
// back: while the marked instance runs on here the mark goes, so the
// guest's own later stop starts nothing. A stop not recorded yet (no QEMU
// here), or a leftover of another instance, keeps it.
TEST_F(RunAgainTest, AMarkOfAnInstanceThatRunsOnHereGoes) {
  const std::string dir = LibvirtRunDir() + "/qemu";
  std::filesystem::create_directories(dir);
  constexpr char kGen0[] = "00000000000000000000000000000000";
  constexpr char kGen1[] = "11111111111111111111111111111111";
  struct Case {
    const char* name;
    const char* qemu_gen;  // nullptr: no QEMU of it here
    bool kept;
  } cases[] = {
      {"its stop not recorded yet", nullptr, true},
      {"a leftover of another instance runs here", kGen0, true},
      {"the marked instance runs on here", kGen1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t qemu = -1;
    if (c.qemu_gen) {
      qemu = fork();
      if (qemu == 0) {
        const std::string arg = std::string("guest=") + kGuest + ",debug-threads=on";
        execl("/bin/sh", "sh", "-c", "while :; do sleep 1; done", arg.c_str(), nullptr);
        _exit(127);
      }
      ASSERT_GT(qemu, 0);
      for (int i = 0; i < 200 && !GuestQemuRuns(qemu, kGuest); ++i) usleep(10000);
      ASSERT_TRUE(talvenor::WriteFileAtomic(dir + "/" + kGuest + ".pid",
                                            std::to_string(qemu) + "\n", 0644));
      ASSERT_TRUE(talvenor::WriteFileAtomic(
          dir + "/" + kGuest + ".xml",
          "<domstatus><domain>" + GuestGenerationMetadataXml(c.qemu_gen) + "</domain></domstatus>",
          0644));
    }
    if (c.qemu_gen) {
      ASSERT_EQ(GuestQemusRunning().size(), 1u);
    }
    Record(kSelf, 1, kGen1);
    Json::Value o = Object();
    o[kRunAgainMark] = GuestRunAgainMarkMake(kSelf, kGen1, kRunAgainByMove);
    ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(o, DB::_k::object), 0);
    EXPECT_EQ(GuestRunAgainPass({kGuest}), 0);
    EXPECT_EQ(Object().isMember(kRunAgainMark), c.kept) << Object();
    if (qemu > 0) {
      kill(qemu, SIGKILL);
      waitpid(qemu, nullptr, 0);
    }
    std::filesystem::remove(dir + "/" + kGuest + ".pid");
    std::filesystem::remove(dir + "/" + kGuest + ".xml");
  }
}

}  // namespace
}  // namespace UlvoQXC
