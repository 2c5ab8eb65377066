// Guest edit and disk resize of "ULVO.QXC.Guest" on the two harness hosts
// of move_fixture.h, here sharing A's volume (B binds it): edits are sent
// on B, the guest runs on A.
#include "move_fixture.h"

namespace guest_move_test {
namespace {

class GuestEdit : public GuestMove {
 protected:
  static void SetUpTestSuite() {
    shared_volume_ = true;
    GuestMove::SetUpTestSuite();
  }
  static CallResult Set(const Json::Value& p) { return G(kB, "set", p); }
  static Json::Value DiskEdit(const std::string& disk, int mib) {
    Json::Value e;
    e["vdisk_id"] = disk;
    e["is_vdisk_size_edit"] = true;
    e["vdisk_size"] = mib;
    return e;
  }
  static uint64_t VirtualSize(const std::string& disk) {
    return ImageVirtualSize(*c_, kA, RepoDir(kA) + "/" + disk + ".qcow2");
  }
};

TEST_F(GuestEdit, EditsAStoppedGuestAndGrowsItsDisk) {
  const std::string id = MakeGuest({64});
  ASSERT_FALSE(id.empty());
  const Json::Value before = Record(DB::DashCate::Guest, id);
  const std::string disk = before["vdisks"][0].asString();

  // Nothing but the id: success, nothing stored.
  CallResult r = Set(Id(id));
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Record(DB::DashCate::Guest, id), before);

  Json::Value p = Id(id);
  p["boot_from"] = "network";
  EXPECT_EQ(Set(p).error_code(), 402);
  p = Id("not-a-uuid");
  EXPECT_EQ(Set(p).error_code(), 402);
  EXPECT_EQ(Record(DB::DashCate::Guest, id), before);

  p = Id(id);
  p["boot_from"] = "iso";
  p["vcpu_num"] = 2;
  p["usbs"].append("u1");
  r = Set(p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB);
  Json::Value rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["boot_from"].asString(), "iso");
  EXPECT_EQ(rec["vcpu_num"].asInt(), 2);
  Json::Value usbs(Json::arrayValue);
  for (const char* u : {"u1", "unmounted", "unmounted", "unmounted"}) usbs.append(u);
  EXPECT_EQ(rec["usbs"], usbs);

  // Growing through the edit: the file grows, unmap stays as it was.
  p = Id(id);
  p["vdisks_edit"].append(DiskEdit(disk, 128));
  r = Set(p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB) << c_->LogContents(kA);
  EXPECT_EQ(VirtualSize(disk), 128ull << 20);
  EXPECT_TRUE(Record(DB::DashCate::vDisk, disk)["unmap"].asBool());
  // The same size again, or a smaller one: refused (402 through the edit).
  EXPECT_EQ(Set(p).error_code(), 402);
  p["vdisks_edit"][0]["vdisk_size"] = 32;
  EXPECT_EQ(Set(p).error_code(), 402);
  EXPECT_EQ(VirtualSize(disk), 128ull << 20);

  // resize_vdisk itself.
  Json::Value q = Id(id);
  q["vdisks_edit"].append(DiskEdit(disk, 128));
  EXPECT_EQ(G(kA, "resize_vdisk", q).error_code(), 402);
  q["guest_id"] = "not-a-uuid";
  EXPECT_EQ(G(kA, "resize_vdisk", q).error_code(), 402);
  q = Id(id);
  Json::Value off = DiskEdit(disk, 512);
  off["is_vdisk_size_edit"] = false;
  q["vdisks_edit"].append(off);
  r = G(kA, "resize_vdisk", q);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(VirtualSize(disk), 128ull << 20);
  q["vdisks_edit"][0] = DiskEdit("3c9a1e52-0000-4f0e-8a6c-1b2d3e4f5a6b", 512);
  EXPECT_EQ(G(kA, "resize_vdisk", q).error_code(), 402);
  // The guest's disk records cannot be read: 402, said in the log, the
  // disk as it was.
  Json::Value f;
  f["vDiskList"]["result"] = -EIO;
  Faults(kA, f);
  q = Id(id);
  q["vdisks_edit"].append(DiskEdit(disk, 256));
  EXPECT_EQ(G(kA, "resize_vdisk", q).error_code(), 402);
  ClearFaults();
  EXPECT_NE(c_->LogContents(kA).find("Failed to get vdisk list of guest " + id),
            std::string::npos);
  EXPECT_EQ(VirtualSize(disk), 128ull << 20);
}

// A stopped guest's placeholder disk goes when a disk of mode 1 comes, and
// only then; the guest's auto switch is turned off with it.
TEST_F(GuestEdit, AModeOneDiskReplacesThePlaceholderDisk) {
  const std::string id = MakeGuest({16, 16}, "dummy");
  ASSERT_FALSE(id.empty());
  const std::string dummy = Record(DB::DashCate::Guest, id)["vdisks"][1].asString();
  Json::Value d = Record(DB::DashCate::vDisk, dummy);
  d["is_dummy"] = true;
  ASSERT_TRUE(PutRecord(*c_, kA, DB::DashCate::vDisk, dummy, DB::_k::object, d));
  CallResult r = Set(Id(id));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["vdisks"].size(), 2u);

  Json::Value p = Id(id);
  p["vdisks_add"].append(Disk(16));
  r = Set(p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB);
  const Json::Value rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["vdisks"].size(), 2u) << rec;
  for (const auto& v : rec["vdisks"]) EXPECT_NE(v.asString(), dummy);
  EXPECT_TRUE(Record(DB::DashCate::vDisk, dummy).isNull());
  EXPECT_EQ(rec["auto_switch"].asInt(), 0) << rec;
}

TEST_F(GuestEdit, EditsAGuestRunningOnAnotherHost) {
  const std::string id = MakeGuest({64});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(PowerOn(id));

  Json::Value p = Id(id);
  Json::Value nic;
  nic["network_id"] = kNetwork;
  nic["vnic_type"] = 1;
  nic["prefer_sriov"] = false;
  p["vnics_add"].append(nic);
  EXPECT_EQ(Set(p).error_code(), 910);
  p = Id(id);
  p["vcpu_num"] = 2;
  EXPECT_EQ(Set(p).error_code(), 910);
  p["vcpu_num"] = 1;
  CallResult r = Set(p);
  EXPECT_TRUE(r.success()) << r.raw;

  // A refusing the hot-plug: 904, the new disk deleted, the list restored.
  const size_t disks = Count(DB::DashCate::vDisk), files = CountDiskFiles();
  Json::Value f;
  f["vgInstDiskHotplug"]["result"] = -1;
  Faults(kA, f);
  p = Id(id);
  p["vdisks_add"].append(Disk(16));
  EXPECT_EQ(Set(p).error_code(), 904);
  ClearFaults();
  EXPECT_EQ(Count(DB::DashCate::vDisk), disks);
  EXPECT_EQ(CountDiskFiles(), files);
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["vdisks"].size(), 1u);

  // A new disk goes to A as a hot-plug after the one it has.
  r = Set(p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB);
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["vdisks"].size(), 2u);
  EXPECT_NE(c_->LogContents(kB).find("Hotplug [1] disk(s) to remote guest [" + id + "]"),
            std::string::npos);
  std::string log = c_->LogContents(kA);
  EXPECT_NE(log.find("\"method\":\"hotplug_vdisk\""), std::string::npos);
  EXPECT_NE(log.find("\"vdisk_offset\":1"), std::string::npos);
  std::string blk = Virsh(kA, {"domblklist", id});
  EXPECT_NE(blk.find(Record(DB::DashCate::Guest, id)["vdisks"][1].asString()), std::string::npos)
      << blk;

  // USB devices go to A as "usb_ids".
  const UsbDevice u9{"1-9", "0781", "5567", "key", "2.00"};
  WriteUsbDevices(*c_, kA, {u9});
  p = Id(id);
  p["usbs"].append(u9.id());
  r = Set(p);
  EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(kA);
  EXPECT_NE(c_->LogContents(kA).find("\"usb_ids\":[\"" + u9.id() + "\",\"unmounted\""),
            std::string::npos);
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["usbs"][0].asString(), u9.id());

  // A takes only the first two of three ISO images (n = 3): those two stay
  // stored, the rest reverts, 932.
  f = Json::Value();
  f["vgInstUpdateIsoImages"]["result"] = 3;
  Faults(kA, f);
  p = Id(id);
  for (const char* iso : {"/volume1/share/a.iso", "/volume1/share/b.iso", "/volume1/share/c.iso"})
    p["iso_images"].append(iso);
  r = Set(p);
  EXPECT_EQ(r.error_code(), 932) << r.raw;
  ClearFaults();
  Json::Value kept(Json::arrayValue);
  kept.append("/volume1/share/a.iso");
  kept.append("/volume1/share/b.iso");
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["iso_images"], kept);

  // A hot-plug on the running host itself answering -2: 944.
  f = Json::Value();
  f["vgInstDiskHotplug"]["result"] = -2;
  Faults(kA, f);
  p = Id(id);
  p["vdisks_add"].append(Disk(16));
  EXPECT_EQ(G(kA, "set", p).error_code(), 944);
  ClearFaults();
  EXPECT_NE(c_->LogContents(kA).find("Hotplug [1] disk(s) to local guest [" + id + "]"),
            std::string::npos);
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["vdisks"].size(), 2u);

  // A general guest running: the resize needs no word with the guest.
  p = Id(id);
  p["vdisks_edit"].append(DiskEdit(Record(DB::DashCate::Guest, id)["vdisks"][0].asString(), 96));
  r = Set(p);
  EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(kA);

  // A's resource manager cannot pin 1000 cores: its code and flags come
  // back, pinning and weight are put back, the other settings stay.
  p = Id(id);
  p["cpu_pin_num"] = 1000;
  p["cpu_weight"] = 300;
  p["name"] = "renamed";
  r = Set(p);
  EXPECT_EQ(r.error_code(), 2100) << r.raw;
  EXPECT_TRUE(r.body["error"]["errors"].isObject()) << r.raw;
  Json::Value rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["cpu_pin_num"].asInt(), 0) << rec;
  EXPECT_EQ(rec["cpu_weight"].asInt(), 256) << rec;
  EXPECT_EQ(rec["name"].asString(), "renamed");
  G(kA, "poweroff", Id(id));
}

TEST_F(GuestEdit, ResizeTellsARunningGuestThroughItsAgent) {
  const std::string id = MakeGuest({64});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(EditRecord(id, [](Json::Value& o) { o["is_general_vm"] = false; }));
  ASSERT_TRUE(PowerOn(id));
  const std::string disk = Record(DB::DashCate::Guest, id)["vdisks"][0].asString();
  const std::string dir = c_->host(kA).root + "/tmp/ulvohostvmcomm";
  fs::create_directories(dir);
  std::ofstream(dir + "/msg_queue_key_file") << "key";
  std::ofstream(dir + "/expired_message");
  std::string hex;
  for (char ch : id)
    if (ch != '-') hex += ch;

  struct Case {
    const char* step;
    int mib;
    int code;  // 0: success
  } cases[] = {{"reply:0:", 96, 0}, {"reply:3:", 128, 913}};
  for (const Case& k : cases) {
    const std::string report = c_->host(kA).root + "/tmp/agent_report";
    fs::remove(report);
    std::thread agent([&] {
      c_->ExecIn(kA, {VMLINK_GUEST_AGENT, "--key", dir + "/msg_queue_key_file", "--report",
                      report, k.step});
    });
    Json::Value p = Id(id);
    p["vdisks_edit"].append(DiskEdit(disk, k.mib));
    CallResult r = G(kA, "resize_vdisk", p);
    agent.join();
    if (k.code == 0)
      EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(kA);
    else
      EXPECT_EQ(r.error_code(), k.code) << r.raw;
    // The disk grew either way.
    EXPECT_EQ(Record(DB::DashCate::vDisk, disk)["size"].asUInt64(),
              static_cast<uint64_t>(k.mib) << 20);
    std::ifstream in(report);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(line.find("cmd=9 sub=1"), std::string::npos) << line;
    EXPECT_NE(line.find("guest=" + hex), std::string::npos) << line;
  }
  EXPECT_NE(c_->LogContents(kA).find("vmcomm return error 3"), std::string::npos);
  G(kA, "poweroff", Id(id));
}

TEST_F(GuestEdit, ClonesOnBAGuestRunningOnA) {
  // A running source whose agent does not answer is not copied while it
  // writes: the clone answers the freeze's failure and leaves nothing.
  const std::string bare = MakeGuest({16}, "bare");
  ASSERT_FALSE(bare.empty());
  ASSERT_TRUE(PowerOn(bare));
  const size_t guests = Count(DB::DashCate::Guest);
  const size_t files = CountDiskFiles();
  Json::Value p = Id(bare);
  p["name"] = "copy-bare";
  Json::Value st = RunTask(kB, "clone", p);
  EXPECT_FALSE(st["success"].asBool()) << st;
  EXPECT_EQ(st["error"]["code"].asInt(), 925) << st;
  EXPECT_EQ(Count(DB::DashCate::Guest), guests);
  EXPECT_EQ(CountDiskFiles(), files);
  G(kA, "poweroff", Id(bare));

  // A source with a guest agent: frozen for the copy, thawed after.
  ASSERT_EQ(WriteAgentGuestBoot(*c_, kA), "");
  const std::string src = MakeGuest({32, 16}, "src-b");
  ASSERT_FALSE(src.empty());
  ASSERT_TRUE(UseAgentGuestBoot(*c_, kA, src));
  ASSERT_TRUE(PowerOn(src));
  ASSERT_TRUE(WaitAgent(*c_, kA, src)) << DaemonLog(kA);
  p = Id(src);
  p["name"] = "copy-b";
  st = RunTask(kB, "clone", p);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kB);
  EXPECT_EQ(st["data"]["clone_disk_progress"], st["data"]["clone_disk_total"]);
  // The freeze went to A, the host running the source, and was lifted.
  std::string log = c_->LogContents(kA);
  size_t freeze = log.find("\"method\":\"fs_freeze\",\"params\":{\"freeze_reason\":4,\"guest_id\":\"" + src);
  size_t thaw = log.find("\"method\":\"fs_unfreeze\",\"params\":{\"freeze_reason\":4,\"guest_id\":\"" + src);
  EXPECT_NE(freeze, std::string::npos) << log;
  EXPECT_NE(thaw, std::string::npos);
  EXPECT_LT(freeze, thaw);
  EXPECT_NE(AgentAnswer(*c_, kA, src, "guest-fsfreeze-status").find("thawed"), std::string::npos);
  G(kA, "poweroff", Id(src));
}

}  // namespace
}  // namespace guest_move_test
