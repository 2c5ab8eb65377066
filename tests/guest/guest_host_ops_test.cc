// Host-side guest work on a founded harness host whose guests are real QEMU
// processes of its own libvirtd:
// - guestcheck -S shuts the guests down, powers off one that does not answer
//   the request after the host's bound, records them off, and exits
//   non-zero while a guest is left running (the guests boot no system, so
//   they never honour the request);
// - a guest created from a disk image in a repository that lacks the image
//   gets the image copied there and its system disk cloned from that copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/cluster/cluster_init.h"
#include "qxc/store/dashboard.h"

namespace {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;

class GuestHostOps : public FoundedHostSuite<GuestHostOps> {
 protected:
  // The founded host, with a guest shutdown timeout of 3 s and a second
  // volume (volumes_[1]).
  static void SetUpTestSuite() {
    FoundedHostSuite::SetUpTestSuite();
    if (error_.empty() && c_->RunIn(0, [] {
          return UlvoQXC::HostSettingsUpdate({{"guest_shutdown_timeout", "3"}});
        }) != 0)
      error_ = "host setting";
    if (error_.empty()) error_ = AddVolume2(*c_, repo2_, host_id_, &volumes_[1]);
  }
  // A second btrfs volume "/volume2" of host 0 with repository `repo`.
  static std::string AddVolume2(Cluster& c, const std::string& repo, const std::string& host,
                                talvenor::testing::BtrfsImage** volume) {
    std::string err;
    *volume = talvenor::testing::BtrfsImage::Create(c.host(0).root + "/volume2", 256ull << 20,
                                                    &err)
                  .release();
    if (!*volume) return "btrfs: " + err;
    return WriteRepositoryRecord(c, 0, repo, host, "/volume2", "r2") ? "" : "repository record";
  }
  static CallResult G(const std::string& method, const Json::Value& p) {
    return c_->Call(0, kGuestApi, 1, method, p, Auth::kAdmin, 120);
  }
  // A running guest without disks or NICs; its id.
  static std::string RunningGuest(const std::string& name) {
    Json::Value none(Json::arrayValue);
    CallResult r = G("create_start", GeneralGuestParams(name, repo_, none, none));
    EXPECT_TRUE(r.success()) << r.raw;
    Json::Value st = WaitGuestTask(*c_, 0, r.data()["task_id"].asString());
    const std::string id = st["data"]["guest_id"].asString();
    Json::Value hs = GuestIdParam(id);
    hs["host_id"] = host_id_;
    EXPECT_TRUE(G("hostset", hs).success());
    r = G("poweron", GuestIdParam(id));
    EXPECT_TRUE(r.success()) << r.raw << LibvirtdLog(*c_, 0);
    return id;
  }
  static int Guestcheck(std::string* out) {
    return c_->ExecIn(0,
                      {"/usr/bin/env", "TALVENOR_ROOT=" + c_->host(0).root,
                       "ASAN_OPTIONS=detect_leaks=0", BuildDir() + "/bin/guestcheck", "-S"},
                      out);
  }
  static bool Gone(int pid) {
    for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return kill(pid, 0) != 0;
  }
  static void ExpectOff(const std::string& id, int pid) {
    EXPECT_TRUE(Gone(pid)) << id;
    EXPECT_NE(Virsh(*c_, 0, {"domstate", id}).find("shut off"), std::string::npos) << id;
    Json::Value rec = GetRecord(*c_, 0, DB::DashCate::Guest, id);
    EXPECT_EQ(rec["state"].asInt(), 0) << rec;
    EXPECT_EQ(rec["shutdownreasonvalue"].asInt(), 2) << rec;
    Json::Value mirror;
    c_->RunInJson(
        0,
        [&] {
          std::string v;
          DB::Dashboard(DB::DashCate::Guest, id).Get(v, DB::_k::state);
          return Json::Value(v);
        },
        &mirror);
    EXPECT_EQ(mirror.asString(), "off");
  }

  static const std::string repo2_;
};

const std::string GuestHostOps::repo2_ = "5c2e8b14-7d3f-4a61-9b0e-3f4a5b6c7d02";

TEST_F(GuestHostOps, PowersOffGuestsAfterTheBoundAndFailsWhileOneRuns) {
  const std::string a = RunningGuest("a"), b = RunningGuest("b");
  const int pa = GuestPid(*c_, 0, a), pb = GuestPid(*c_, 0, b);
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);

  // b stays up: the shutdown fails, a is off.
  Json::Value f;
  f["guest_keep_running"] = b;
  WriteFaults(*c_, 0, f);
  std::string out;
  EXPECT_NE(Guestcheck(&out), 0) << out;
  ClearFaults(*c_, 0);
  ExpectOff(a, pa);
  EXPECT_EQ(kill(pb, 0), 0) << "b still runs";
  EXPECT_NE(Virsh(*c_, 0, {"domstate", b}).find("running"), std::string::npos);
  EXPECT_NE(c_->LogContents(0).find("Guest [" + a + "] still running after [3] seconds, power off"),
            std::string::npos);

  EXPECT_EQ(Guestcheck(&out), 0) << out << c_->LogContents(0);
  ExpectOff(b, pb);
}

TEST_F(GuestHostOps, CreateFromADiskImageCopiesItIntoTheRepositoryAndClonesTheDisk) {
  namespace fs = std::filesystem;
  const std::string image = "7e3a9c10-2b4d-4e5f-8a6b-1c2d3e4f5a03";
  const std::string src = c_->host(0).root + "/volume1/@GuestImage/" + image;
  fs::create_directories(src);
  std::string out;
  ASSERT_EQ(c_->ExecIn(0, {"/usr/bin/qemu-img", "create", "-f", "qcow2", src + "/sys.qcow2", "16M"},
                       &out),
            0)
      << out;
  FillImage(*c_, 0, src + "/sys.qcow2", 0x3c, 3);
  Json::Value rec;
  rec["name"] = "sys";
  rec["type"] = "disk";
  rec["file_name"] = "sys.qcow2";
  rec["repos"][host_id_][repo_] = true;
  ASSERT_TRUE(PutRecord(*c_, 0, DB::DashCate::Image, image, DB::_k::object, rec));

  auto create = [&](const std::string& name, const std::string& img) {
    Json::Value p = GeneralGuestParams(name, repo2_, Json::Value(Json::arrayValue),
                                       VDiskSpecs({1}));
    p["image_id"] = img;
    CallResult r = G("create_start", p);
    EXPECT_TRUE(r.success()) << r.raw;
    return WaitGuestTask(*c_, 0, r.data()["task_id"].asString());
  };
  Json::Value st = create("fromimg", image);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(0);
  const std::string copy = c_->host(0).root + "/volume2/@GuestImage/" + image + "/sys.qcow2";
  ASSERT_TRUE(fs::exists(copy));
  // The store's copy is root's alone, whatever the mode of its source.
  struct stat copy_st;
  ASSERT_EQ(stat(copy.c_str(), &copy_st), 0);
  EXPECT_EQ(copy_st.st_mode & 07777, 0600u) << std::oct << copy_st.st_mode;
  EXPECT_EQ(copy_st.st_uid, 0u);
  EXPECT_TRUE(GetRecord(*c_, 0, DB::DashCate::Image, image)["repos"][host_id_][repo2_].asBool());
  const std::string guest = st["data"]["guest_id"].asString();
  Json::Value disks = GetRecord(*c_, 0, DB::DashCate::Guest, guest)["vdisks"];
  ASSERT_EQ(disks.size(), 1u) << disks;
  const std::string disk = c_->host(0).root + "/volume2/@talvenor/" + repo2_ + "/" +
                           disks[0].asString() + ".qcow2";
  EXPECT_TRUE(SameImages(*c_, 0, disk, src + "/sys.qcow2"));
  EXPECT_EQ(ImageVirtualSize(*c_, 0, disk), 16ull << 20);
  EXPECT_EQ(GetRecord(*c_, 0, DB::DashCate::vDisk, disks[0].asString())["size"].asUInt64(),
            16ull << 20);

  // An image that no repository of this host holds cannot be brought in.
  const std::string lost = "7e3a9c10-2b4d-4e5f-8a6b-1c2d3e4f5a04";
  rec["repos"] = Json::Value(Json::objectValue);
  ASSERT_TRUE(PutRecord(*c_, 0, DB::DashCate::Image, lost, DB::_k::object, rec));
  st = create("lost", lost);
  EXPECT_EQ(st["error"]["code"].asInt(), 940) << st;
}

}  // namespace
