// The guest event service (tvguestevents) on a harness host that founded a
// one-host cluster through the API: a guest whose QEMU ends without a power
// call of ours is recorded off and powers on again; at its start the service
// makes stale records agree with what the host's libvirtd runs, ends a
// domain whose record names another host and takes back what a QEMU that
// ended meanwhile was granted; a domain of an earlier instance of a guest
// (running or paused) is never adopted, resumed or kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "guestlib/records/guest.h"
#include "harness/cluster_log_lines.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/guest/guest_ids.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "testing/btrfs_image.h"

namespace {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

// The paths under `top` (links not followed) that hold an ACL entry of
// user `uid` or are owned by it.
std::vector<std::string> Granted(const std::string& top, uid_t uid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string p = it->path().string();
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    bool hit = st.st_uid == uid;
    unsigned char buf[4096];
    ssize_t n = lgetxattr(p.c_str(), "system.posix_acl_access", buf, sizeof(buf));
    for (ssize_t i = 4; i + 8 <= n; i += 8) {
      const unsigned tag = buf[i] | (buf[i + 1] << 8);
      const uint32_t id = buf[i + 4] | (buf[i + 5] << 8) | (buf[i + 6] << 16) |
                          (static_cast<uint32_t>(buf[i + 7]) << 24);
      hit = hit || (tag == 2 && id == uid);
    }
    if (hit) out.push_back(p);
  }
  return out;
}

// True once `cond` holds. Asked every 250 ms for as long as `polls` asks
// 100 ms apart took (those sleeps, and that many asks at the mean time an
// ask takes here), the last ask at the end of that time. Each ask of most
// conditions here starts a child of the test process in the host; what
// they wait for (the service reacting) takes a second or more.
bool Within(int polls, const std::function<bool()>& cond) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::duration asking{0};
  for (int asked = 1;; ++asked) {
    const Clock::time_point at = Clock::now();
    if (cond()) return true;
    const Clock::time_point now = Clock::now();
    asking += now - at;
    const Clock::duration bound = polls * (std::chrono::milliseconds(100) + asking / asked);
    if (now - start >= bound) return false;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(250), bound - (now - start)));
  }
}

class GuestEvents : public FoundedHostSuite<GuestEvents> {
 protected:
  static CallResult G(const std::string& method, const Json::Value& p) {
    return c_->Call(0, kGuestApi, 1, method, p, Auth::kAdmin, 120);
  }

  // A guest without disks or vNICs assigned to the host; "" on failure.
  static std::string NewGuest(const std::string& name) {
    CallResult r = G("create_start", GeneralGuestParams(name, repo_, Json::Value(Json::arrayValue),
                                                        Json::Value(Json::arrayValue)));
    if (!r.success()) return "";
    Json::Value st = WaitGuestTask(*c_, 0, r.data()["task_id"].asString());
    std::string id = st["data"]["guest_id"].asString();
    Json::Value hs = GuestIdParam(id);
    hs["host_id"] = host_id_;
    return st["success"].asBool() && G("hostset", hs).success() ? id : "";
  }

  static int State(const std::string& id) {
    return GetRecord(*c_, 0, DB::DashCate::Guest, id)["state"].asInt();
  }
  // Waits for the record's state to become `want` as long as 100 asks
  // 100 ms apart would (about 10 s).
  static bool StateBecomes(const std::string& id, int want) {
    return Within(100, [&] { return State(id) == want; });
  }
  static std::string Marker(const std::string& id) {
    return c_->host(0).root + "/var/lib/talvenor/qxc/instances/" + id;
  }
  static int Service(int action) {
    return c_->RunIn(0, [action] { return UlvoQXC::QXCServiceManage("guestevents", action); });
  }
  // The instance generation the guest's domain here carries ("" none).
  static std::string DomainGeneration(const std::string& id) {
    return UlvoQXC::GuestGenerationOfXml(Virsh(*c_, 0, {"dumpxml", id}));
  }
  static std::string RecordGeneration(const std::string& id) {
    return GetRecord(*c_, 0, DB::DashCate::Guest, id)[UlvoQXC::kGuestGenMember].asString();
  }
  // Waits for the guest's QEMU here to be gone as long as 150 asks 100 ms
  // apart would (about 15 s).
  static bool QemuGone(const std::string& id) {
    return Within(150, [&] { return GuestPid(*c_, 0, id) <= 0; });
  }
};

TEST_F(GuestEvents, GuestWhoseQemuEndsIsRecordedOffAndPowersOnAgain) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const std::string& id, int pid)> end;
  };
  const Case cases[] = {
      {"QEMU killed", "ev-kill", [](const std::string&, int pid) { kill(pid, SIGKILL); }},
      // QEMU shuts down as on the guest's own power-off: a "shutdown" stop.
      {"guest shut down", "ev-quit",
       [](const std::string& id, int) {
         Virsh(*c_, 0, {"qemu-monitor-command", id, "--hmp", "quit"});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string id = NewGuest(k.name);
    ASSERT_FALSE(id.empty());
    CallResult r = G("poweron", GuestIdParam(id));
    ASSERT_TRUE(r.success()) << r.raw << LibvirtdLog(*c_, 0);
    int pid = GuestPid(*c_, 0, id);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(State(id), UlvoQXC::kGuestRunning);
    ASSERT_TRUE(fs::exists(Marker(id)));

    k.end(id, pid);
    EXPECT_TRUE(StateBecomes(id, UlvoQXC::kGuestOff)) << Virsh(*c_, 0, {"domstate", id});
    Json::Value rec = GetRecord(*c_, 0, DB::DashCate::Guest, id);
    EXPECT_EQ(rec["shutdownreasonvalue"].asInt(), 2) << rec;
    EXPECT_FALSE(fs::exists(Marker(id)));

    r = G("poweron", GuestIdParam(id));
    EXPECT_TRUE(r.success()) << r.raw;
    EXPECT_NE(Virsh(*c_, 0, {"domstate", id}).find("running"), std::string::npos);
    EXPECT_EQ(State(id), UlvoQXC::kGuestRunning);
    EXPECT_TRUE(G("poweroff", GuestIdParam(id)).success());
  }
}

TEST_F(GuestEvents, StartMakesStaleRecordsAgreeWithLibvirtd) {
  const std::string off = NewGuest("ev-stale-running");
  const std::string on = NewGuest("ev-stale-off");
  const std::string foreign = NewGuest("ev-foreign");
  const std::string gone_away = NewGuest("ev-gone");
  ASSERT_FALSE(gone_away.empty());
  ASSERT_FALSE(off.empty());
  ASSERT_FALSE(on.empty());
  ASSERT_FALSE(foreign.empty());
  ASSERT_TRUE(G("poweron", GuestIdParam(off)).success());
  ASSERT_TRUE(G("poweroff", GuestIdParam(off)).success());
  ASSERT_TRUE(G("poweron", GuestIdParam(on)).success());
  ASSERT_TRUE(G("poweron", GuestIdParam(foreign)).success());
  ASSERT_TRUE(G("poweron", GuestIdParam(gone_away)).success());
  const int gone_pid = GuestPid(*c_, 0, gone_away);
  ASSERT_GT(gone_pid, 0);
  Json::Value ids;
  ASSERT_TRUE(c_->RunInJson(
      0,
      [&] {
        uid_t u;
        gid_t g;
        return UlvoQXC::GuestQemuIds(gone_away, &u, &g) ? Json::Value(Json::UInt(u))
                                                        : Json::Value();
      },
      &ids));
  ASSERT_TRUE(ids.isUInt());
  const uid_t gone_uid = ids.asUInt();
  const std::string root = c_->host(0).root;
  auto granted = [&] {
    std::vector<std::string> all;
    for (const char* top : {"/etc", "/run/libvirt", "/var/lib/libvirt", "/var/lib/talvenor"})
      for (const auto& p : Granted(root + top, gone_uid)) all.push_back(p);
    return all;
  };
  ASSERT_FALSE(granted().empty()) << "its QEMU holds grants while it runs";
  const std::string ledger = root + "/var/lib/talvenor/qxc/grants/" + gone_away;
  ASSERT_TRUE(fs::exists(ledger));

  // While the service is away, the records go stale.
  ASSERT_EQ(Service(UlvoQXC::kServiceStop), 0);
  ASSERT_EQ(Service(UlvoQXC::kServiceStatus), 1);
  // A QEMU ends while no one listens.
  ASSERT_EQ(kill(gone_pid, SIGKILL), 0);
  ASSERT_TRUE(EditStoreRecord(*c_, 0, DB::DashCate::Guest, off,
                              [](Json::Value& o) { o["state"] = UlvoQXC::kGuestRunning; }));
  ASSERT_TRUE(EditStoreRecord(*c_, 0, DB::DashCate::Guest, on,
                              [](Json::Value& o) { o["state"] = UlvoQXC::kGuestOff; }));
  // Meanwhile another host took one over: its record names that host.
  const std::string other = "5d0c3a61-0000-4000-8000-0000000000ee";
  ASSERT_TRUE(EditStoreRecord(*c_, 0, DB::DashCate::Guest, foreign,
                              [&](Json::Value& o) { o["host_id"] = other; }));

  ASSERT_EQ(Service(UlvoQXC::kServiceStart), 0) << c_->ServiceOutput(0);
  EXPECT_TRUE(StateBecomes(off, UlvoQXC::kGuestOff));
  EXPECT_TRUE(StateBecomes(on, UlvoQXC::kGuestRunning));
  EXPECT_TRUE(fs::exists(Marker(on)));
  // The guest of the other host is destroyed here, never resumed; its
  // record stays that host's.
  const bool gone = Within(150, [&] { return GuestPid(*c_, 0, foreign) <= 0; });
  EXPECT_TRUE(gone) << Virsh(*c_, 0, {"list", "--all"}) << c_->LogContents(0);
  EXPECT_EQ(Virsh(*c_, 0, {"domstate", foreign}).find("running"), std::string::npos);
  const Json::Value rec = GetRecord(*c_, 0, DB::DashCate::Guest, foreign);
  EXPECT_EQ(rec["host_id"].asString(), other) << rec;
  EXPECT_EQ(rec["state"].asInt(), UlvoQXC::kGuestRunning) << rec;
  bool logged = false;
  for (const auto& l : ClusterLogLines(*c_, 0)) {
    const std::string t = l["text"].asString();
    logged = logged || (t.rfind("The virtual machine [ev-foreign] was stopped on the host [", 0) == 0 &&
                        t.find("] because the host [" + other + "] runs it.") != std::string::npos);
  }
  EXPECT_TRUE(logged) << ClusterLogLines(*c_, 0);
  // What the QEMU that ended meanwhile was granted is taken back.
  EXPECT_TRUE(StateBecomes(gone_away, UlvoQXC::kGuestOff));
  std::vector<std::string> left;
  Within(100, [&] {
    left = granted();
    return left.empty();
  });
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << (left.empty() ? "" : left[0]);
  EXPECT_FALSE(fs::exists(ledger));
  // The power calls take them as they are.
  EXPECT_TRUE(G("poweron", GuestIdParam(off)).success());
  EXPECT_TRUE(G("poweroff", GuestIdParam(on)).success());
  EXPECT_TRUE(G("poweroff", GuestIdParam(off)).success());
}

// Every start gives the instance a new generation, in its record and its
// domain; a power-on that finds a domain of an earlier instance here
// (paused or running, as a host that lost its guest to another and had it
// handed back finds it) destroys it and starts afresh, never adopting it.
TEST_F(GuestEvents, AStartNeverAdoptsADomainOfAnEarlierInstance) {
  const std::string id = NewGuest("ev-leftover");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(G("poweron", GuestIdParam(id)).success());
  const std::string first = RecordGeneration(id);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(DomainGeneration(id), first);
  ASSERT_TRUE(G("poweroff", GuestIdParam(id)).success());
  ASSERT_TRUE(G("poweron", GuestIdParam(id)).success());
  const std::string second = RecordGeneration(id);
  EXPECT_NE(second, first);
  EXPECT_EQ(DomainGeneration(id), second);

  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused leftover" : "running leftover");
    const int old_pid = GuestPid(*c_, 0, id);
    ASSERT_GT(old_pid, 0);
    if (paused) {
      ASSERT_NE(Virsh(*c_, 0, {"suspend", id}).find("suspended"), std::string::npos);
    }
    // The guest was handed to another host and back meanwhile: its record
    // is off here under another generation. The service is away, so only
    // the start meets the leftover.
    ASSERT_EQ(Service(UlvoQXC::kServiceStop), 0);
    const std::string handed = UlvoQXC::GuestGenerationNew();
    ASSERT_TRUE(EditStoreRecord(*c_, 0, DB::DashCate::Guest, id, [&](Json::Value& o) {
      o["state"] = UlvoQXC::kGuestOff;
      o[UlvoQXC::kGuestGenMember] = handed;
    }));
    CallResult r = G("poweron", GuestIdParam(id));
    ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
    const int pid = GuestPid(*c_, 0, id);
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, old_pid) << "the leftover was adopted";
    EXPECT_NE(kill(old_pid, 0), 0) << "the leftover's QEMU still runs";
    EXPECT_NE(Virsh(*c_, 0, {"domstate", id}).find("running"), std::string::npos);
    const std::string now = RecordGeneration(id);
    EXPECT_NE(now, handed);
    EXPECT_EQ(DomainGeneration(id), now);
    EXPECT_EQ(State(id), UlvoQXC::kGuestRunning);
    ASSERT_EQ(Service(UlvoQXC::kServiceStart), 0) << c_->ServiceOutput(0);
  }
  // The service keeps the current instance.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_NE(Virsh(*c_, 0, {"domstate", id}).find("running"), std::string::npos);
  EXPECT_TRUE(G("poweroff", GuestIdParam(id)).success());
}

// The service destroys every active domain here that is not its guest's
// current instance, paused ones too (a paused domain is a memory image
// that must never run on over newer data), and records the guest off
// where its record names this host; the current instance and a migration
// landing here (the record names this host as its destination) are kept.
TEST_F(GuestEvents, ServiceDestroysDomainsThatAreNotTheCurrentInstance) {
  const std::string other = "5d0c3a61-0000-4000-8000-0000000000ef";
  struct Case {
    const char* name;
    bool suspend;
    std::function<void(Json::Value&)> edit;
    bool destroyed;
  };
  const Case cases[] = {
      {"ev-gen-paused", true,
       [](Json::Value& o) { o[UlvoQXC::kGuestGenMember] = UlvoQXC::GuestGenerationNew(); }, true},
      {"ev-gen-running", false,
       [](Json::Value& o) { o[UlvoQXC::kGuestGenMember] = UlvoQXC::GuestGenerationNew(); }, true},
      {"ev-moved-paused", true,
       [&](Json::Value& o) {
         o["host_id"] = other;
         o[UlvoQXC::kGuestGenMember] = UlvoQXC::GuestGenerationNew();
       },
       true},
      {"ev-current-paused", true, [](Json::Value&) {}, false},
      {"ev-landing", true, [&](Json::Value& o) {
         o["migrate_dest"] = o["host_id"];
         o["host_id"] = other;
       }, false},
  };
  std::vector<std::string> ids;
  ASSERT_EQ(Service(UlvoQXC::kServiceStop), 0);
  for (const auto& k : cases) {
    const std::string id = NewGuest(k.name);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(G("poweron", GuestIdParam(id)).success()) << k.name;
    if (k.suspend) {
      ASSERT_NE(Virsh(*c_, 0, {"suspend", id}).find("suspended"), std::string::npos);
    }
    ASSERT_TRUE(EditStoreRecord(*c_, 0, DB::DashCate::Guest, id, k.edit));
    ids.push_back(id);
  }
  ASSERT_EQ(Service(UlvoQXC::kServiceStart), 0) << c_->ServiceOutput(0);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].destroyed) {
      EXPECT_TRUE(QemuGone(ids[i])) << Virsh(*c_, 0, {"list", "--all"}) << c_->LogContents(0);
      const Json::Value rec = GetRecord(*c_, 0, DB::DashCate::Guest, ids[i]);
      if (rec["host_id"].asString() == other) {
        EXPECT_EQ(rec["state"].asInt(), UlvoQXC::kGuestRunning) << "another host's record kept";
      } else {
        EXPECT_TRUE(StateBecomes(ids[i], UlvoQXC::kGuestOff)) << rec;
      }
    }
  }
  // Those kept are still there once the destroyed ones are gone.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (cases[i].destroyed) continue;
    SCOPED_TRACE(cases[i].name);
    EXPECT_GT(GuestPid(*c_, 0, ids[i]), 0);
    EXPECT_NE(Virsh(*c_, 0, {"domstate", ids[i]}).find("paused"), std::string::npos);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (cases[i].destroyed) continue;
    if (GetRecord(*c_, 0, DB::DashCate::Guest, ids[i])["host_id"].asString() == other) {
      ASSERT_TRUE(EditStoreRecord(*c_, 0, DB::DashCate::Guest, ids[i], [&](Json::Value& o) {
        o["host_id"] = o["migrate_dest"];
        o.removeMember("migrate_dest");
      }));
    }
    EXPECT_TRUE(G("poweroff", GuestIdParam(ids[i])).success());
  }
}

}  // namespace
